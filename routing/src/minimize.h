// Route minimisation (minimize.cpp). Internal to the routing library; other code uses
// routing_minimize of routing.h.
#pragma once

#include <string>
#include <string_view>

// The active routes (comma-separated) that must be installed given the host's other routes
// (comma-separated): canonical texts in route order joined by ",". Invalid pieces, and prefix
// lengths above the family's width, are skipped.
std::string minimize_routes(std::string_view other, std::string_view active);
