// Overloaded: a visitor built from lambdas, for std::visit over loose values.
#pragma once

namespace toolbelt {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace toolbelt
