// Counts heap allocations made through operator new while counting is on.
#pragma once

namespace vestral::testing {
// False where the build cannot count: ThreadSanitizer's runtime defines operator new itself, so
// a TSan build replaces nothing and counts nothing.
bool allocationsCounted();
void countAllocations(bool on);
void resetAllocations();
long allocations();
}  // namespace vestral::testing
