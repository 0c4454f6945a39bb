#pragma once
#include "Platform/SpeechModels/Qwen3Fixtures/SyntheticCheckpoint.h"

#include <map>
#include <string>
#include <vector>

namespace brintovale::qwen3::test {

// A second, deliberately plain implementation of the network (loops over the
// fp32 weights the fixture recorded, no caches, no SIMD, no threads) that the
// engine is checked against.
class ReferenceModel {
public:
    ReferenceModel(const SyntheticSpec &dims, const std::map<std::string, std::vector<float>> &weights)
        : s(dims), w(weights)
    {
    }
    // mel [bins][frames] -> [rows][hidden]
    std::vector<float> encode(const std::vector<float> &mel, int frames) const;
    // Logits of the last position for the whole sequence of input embeddings.
    std::vector<float> logitsAll(const std::vector<std::vector<float>> &inputs) const;
    std::vector<float> embed(int token) const;

private:
    const std::vector<float> &W(const std::string &n) const { return w.at(n); }
    std::vector<float> linear(const std::vector<float> &x, int rows, int in, const std::string &base, int out,
                              bool bias) const;
    const SyntheticSpec &s;
    const std::map<std::string, std::vector<float>> &w;
};

} // namespace brintovale::qwen3::test
