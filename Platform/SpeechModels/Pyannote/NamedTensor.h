#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace brintovale::pyannote {

// One tensor of a weights file, widened to fp32 and laid out contiguously
// (row-major over shape).
struct NamedTensor {
    std::vector<int64_t> shape;
    std::vector<float> values;

    int64_t elements() const
    {
        int64_t n = 1;
        for (int64_t d : shape)
            n *= d;
        return n;
    }
};

using TensorMap = std::map<std::string, NamedTensor>;

// "[2,512,60]", for refusals that name a weight's shape and the expected one.
inline std::string shapeText(const std::vector<int64_t> &shape)
{
    std::string out = "[";
    for (size_t i = 0; i < shape.size(); ++i)
        out += (i ? "," : "") + std::to_string(shape[i]);
    return out + "]";
}

// The refusal of a weight whose shape is not the network's.
inline std::string shapeMismatch(const std::string &name, const std::vector<int64_t> &have, const std::vector<int64_t> &want)
{
    return "the weight " + name + " has shape " + shapeText(have) + " where the network needs " + shapeText(want);
}

} // namespace brintovale::pyannote
