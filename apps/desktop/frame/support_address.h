#pragma once

// The address operators send hardware reports to. The catalogue's report texts name the same
// address; a test keeps the two equal.

namespace tavrin {

inline constexpr char kSupportMailAddress[] = "support@tavrin.tv";

}  // namespace tavrin
