// A visitor made of lambdas, one per alternative of a variant:
//   std::visit(vyx_support::Overload{[](const A&) {...}, [](const B&) {...}}, v)
#pragma once

namespace vyx_support {

template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace vyx_support
