// The signing request the page sends inside sign_prepare's `prepare`: where
// the signature goes, what it looks like and its texts. Read strictly (wrong
// types, numbers out of range and arrays not of four numbers are refused
// with the reader's sentence naming the field); unknown keys are ignored and
// null counts as missing for every key of Request and for `alpha`.
//
// The image checks (names, sizes, base64) wait for the appearance builder.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace tomel {

using Rect = std::array<double, 4>;  // x1, y1, x2, y2

struct ImageIn {
    std::string name;
    uint32_t width = 0, height = 0;
    std::string rgb;                   // base64 of zlib data, as sent
    std::optional<std::string> alpha;  // the same, gray samples
};

struct Appearance {
    Rect bbox{};
    std::string content;  // characters 0–255, the WinAnsi bytes the page chose
    std::vector<ImageIn> images;
};

struct SignRequest {
    std::optional<std::string> field;
    std::optional<uint32_t> page;
    std::optional<Rect> rect, at;
    std::optional<Appearance> appearance;
    std::optional<std::string> reason, location, contact;
};

// Fails with the reader's sentence ("field `rect`: expected an array of 4 numbers …").
Result<SignRequest> read_sign_request(const nlohmann::json& request);

}  // namespace tomel
