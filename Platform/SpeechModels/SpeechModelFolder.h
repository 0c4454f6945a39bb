#pragma once
#include <QString>
#include <QStringList>

namespace brintovale {

// Checks that a folder really holds a loadable model before anything is built from it:
// the required files exist, the JSON files parse, merges.txt is not empty, and each
// safetensors file has a well-formed header that names tensors within the file.
class SpeechModelFolder {
public:
    // recognition and forcedAligner need config.json, vocab.json, merges.txt and the
    // weights (model.safetensors, or the shards an index names); diarization needs
    // weights somewhere in the folder and every JSON file in it to parse.
    enum class Kind { recognition, forcedAligner, diarization };

    // Throws SpeechModelError naming the first problem found.
    static void validate(const QString &directory, Kind kind);
    // The weights alone (model.safetensors, or the shards its index names): each
    // header read by the loader's parser. Cheap: the tensors' data is not read.
    static void validateWeights(const QString &directory);

    // Tensor names from a safetensors header (8-byte little-endian length, then JSON).
    // Throws SpeechModelError for a missing, truncated or malformed file.
    static QStringList safetensorsTensorNames(const QString &path);
};

} // namespace brintovale
