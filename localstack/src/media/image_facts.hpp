#pragma once
// Facts the local answer engine reads off a screen capture: its size, how bright it is, which
// colour dominates, and a coarse thumbnail signature for telling whether the screen changed.

#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace localstack {

struct ImageFacts {
  int width = 0;
  int height = 0;
  double brightness = 0;         // mean luma, 0 to 255
  std::string colour_key;        // e.g. "blue", "white"
  std::string colour_name;       // Japanese name of the dominant colour
  std::string colour_hex;        // mean colour of the dominant group, "#rrggbb"
  std::vector<float> signature;  // 16 x 9 cells of mean R, G, B
};

// Decodes a JPEG at reduced scale. Refuses images over 100 megapixels before decoding them.
selka::Result<ImageFacts> jpeg_facts(std::string_view jpeg);

// Mean absolute difference (0 to 255) between two signatures; 255 when they cannot be compared.
double signature_distance(const std::vector<float>& a, const std::vector<float>& b);

}  // namespace localstack
