// Overloaded: a visitor built from lambdas, for std::visit over loose values.
#pragma once

namespace toolbelt {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelt out for compilers without aggregate deduction (clang 14).
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace toolbelt
