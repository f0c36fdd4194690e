#pragma once

#include <string>

namespace platform::exposition {

// Formats a sample value the way Prometheus exposition writes it: the shortest
// decimal that reads back to the same double, in fixed notation when the
// decimal exponent is in [-4, 6) and as d.ddde±XX otherwise ("100000",
// "1e+06", "0.0001", "1e-05"); "+Inf", "-Inf", "NaN"; both zeros as "0".
// Independent of the C locale.
std::string FormatFloat(double value);
// FormatFloat(value) appended to `out`; whole numbers without a string of
// their own.
void AppendFloat(std::string& out, double value);

}  // namespace platform::exposition
