// Number texts for FFmpeg arguments and error messages.
#pragma once

#include <string>

namespace kestrune::numfmt {

// The fewest digits that read back as the same double, never with an exponent, and a
// whole value without a decimal point ("24", "0.1", "1000000000000000000000").
// Non-finite values give "inf", "-inf" and "NaN".
std::string short_form(double v);

// Exactly `decimals` digits after the point, correctly rounded from the double's exact value.
std::string fixed(double v, int decimals);

}  // namespace kestrune::numfmt
