// How the open list holds a state while it waits: whole, or in a smaller queued form.
//
// A large search holds millions of queued states, and most of them differ from their siblings
// only in their last step: a state type may say so by specialising QueuedForm. With
// `kFamilies` the list keeps what consecutive pushes share once, as a family record, and each
// queued state as the small rest; the state is made whole again when it leaves. Whether a
// state is queued whole or in parts plays no part in the order in which states leave.
//
// A specialisation with families offers, for a state type S:
//   using Family;                      // what states queued one after another share
//   using Queued;                      // the rest of one state, small and cheap to move
//   bool shares(const Family&, const S&)   // whether the state can be queued with this family
//   Family family_of(const S&)             // a family for the state (when no open one shares)
//   Queued make(const Family&, S&&)        // the state's rest, given a family that shares
//   S restore(const Family&, const Queued&)  // the whole state again
//   std::size_t family_bytes(const Family&)  // memory a family holds outside itself
// WholeForm, the default, queues every state whole.
#pragma once

#include <concepts>
#include <cstddef>
#include <utility>

namespace varnica {

template <class S>
struct WholeForm {
    static constexpr bool kFamilies = false;
    using Queued = S;
    static Queued make(S&& state) { return std::move(state); }
    static S restore(Queued&& queued) { return std::move(queued); }
};

// The form a state type queues in unless it says otherwise.
template <class S>
struct QueuedForm : WholeForm<S> {};

template <class Form, class S>
concept FamilyForm = Form::kFamilies &&
    requires(const typename Form::Family& family, const typename Form::Queued& queued, const S& s,
             S&& moved) {
    { Form::shares(family, s) } -> std::same_as<bool>;
    { Form::family_of(s) } -> std::same_as<typename Form::Family>;
    { Form::make(family, std::move(moved)) } -> std::same_as<typename Form::Queued>;
    { Form::restore(family, queued) } -> std::same_as<S>;
    { Form::family_bytes(family) } -> std::same_as<std::size_t>;
};

}  // namespace varnica
