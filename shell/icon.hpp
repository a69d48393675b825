// The program's icon, drawn at any size: a near-black rounded square; a light stroke runs from
// the lower left to an orange-red disc in the upper right, with a fainter, shorter stroke
// parallel to it on either side. Used at build time for the window icon and the package icons.
#pragma once

#include "protocol/bytes.hpp"

namespace qm::icon {

// size x size pixels, RGBA with 8 bits a channel (not premultiplied), rows from the top.
Bytes draw(unsigned size);

}  // namespace qm::icon
