// The pelk that `real` runs, fixed when the stand-in is built.
#pragma once

namespace fake_pelk {

extern const char* const kPelkLocation;

}  // namespace fake_pelk
