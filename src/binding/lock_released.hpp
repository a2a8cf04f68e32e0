// The interpreter lock released for a scope, around work that touches no Python object (engine
// module only: the extension module never releases it). The thread's pending exception, if any,
// is kept in its thread state meanwhile.
#pragma once

#include "binding/python.hpp"

namespace varnica::binding {

class LockReleased {
  public:
    LockReleased() noexcept : state_(PyEval_SaveThread()) {}
    ~LockReleased() { PyEval_RestoreThread(state_); }
    LockReleased(const LockReleased&) = delete;
    LockReleased& operator=(const LockReleased&) = delete;

  private:
    PyThreadState* state_;
};

}  // namespace varnica::binding
