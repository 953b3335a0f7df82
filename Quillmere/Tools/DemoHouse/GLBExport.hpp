#pragma once
// Writes the demo house through the GLB writer.
#include "GLBWriter/GLBWriter.hpp"
#include "HouseModel.hpp"

namespace qm::house {

glbw::Document toDocument(const HouseModel& house);

} // namespace qm::house
