// fmt's compiled functions, for the statically linked stand-in: Debian ships fmt only as a
// shared object. This file is built without FMT_SHARED while the halvern libraries are built
// with it; on ELF that macro only marks the declarations with default visibility, which they
// have anyway, so their references bind to these definitions unchanged.

#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {

// The templates that format.h declares but leaves to the compiled library to instantiate.
template auto dragonbox::to_decimal(float x) noexcept -> dragonbox::decimal_fp<float>;
template auto dragonbox::to_decimal(double x) noexcept -> dragonbox::decimal_fp<double>;
template auto thousands_sep_impl(locale_ref) -> thousands_sep_result<char>;
template auto decimal_point_impl(locale_ref) -> char;

}  // namespace detail
FMT_END_NAMESPACE
