// Counts heap allocations made through operator new while counting is on.
#pragma once

namespace vestral::testing {
void countAllocations(bool on);
void resetAllocations();
long allocations();
}  // namespace vestral::testing
