#pragma once
#include <QString>
#include <QStringList>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace brintovale::qwen3 {

// Every dtype of the format; the model loader reads only some of them.
enum class TensorType { F32, F16, BF16, U32, I32, U8, I8, F64, I64, U16, I16, BOOL, U64, F8E4M3, F8E5M2 };

struct TensorView {
    TensorType type = TensorType::F32;
    std::vector<int64_t> shape;
    const uint8_t *data = nullptr;
    size_t bytes = 0;
    int64_t elements() const;
    int64_t dim(int i) const { return i < 0 ? shape[shape.size() + i] : shape[size_t(i)]; }
};

size_t tensorTypeSize(TensorType t);
const char *tensorTypeName(TensorType t);

// A read-only memory map of one safetensors file. Every tensor's offsets are
// checked against the data section when the header is read, so a truncated or
// hostile file fails in open() and lookups never reach past the map.
class SafetensorsFile {
public:
    SafetensorsFile() = default;
    ~SafetensorsFile();
    SafetensorsFile(const SafetensorsFile &) = delete;
    SafetensorsFile &operator=(const SafetensorsFile &) = delete;

    // Returns false and fills error ("path: why") on failure; failure() keeps
    // the reason alone.
    bool open(const QString &path, QString *error);
    const QString &failure() const { return m_failure; }
    bool contains(const std::string &name) const { return m_tensors.count(name) != 0; }
    const TensorView *find(const std::string &name) const;
    const std::map<std::string, TensorView> &tensors() const { return m_tensors; }
    const std::map<std::string, std::string> &metadata() const { return m_metadata; }
    QString path() const { return m_path; }
    // Tells the kernel this process is done with the mapped pages wholly inside
    // [p, p + bytes) (weights copied into another layout): they leave the
    // process's resident set and are read back from the file if touched again.
    void releasePages(const uint8_t *p, size_t bytes) const;
    // Maps the pages of [p, p + bytes) in one call ahead of a full read, instead
    // of one fault per page (a no-op on kernels before 5.14).
    void populatePages(const uint8_t *p, size_t bytes) const;

    // The shard file names a model.safetensors.index.json maps tensors to, each
    // once in order of first mention. False with the reason when the index is
    // unreadable, not JSON, has no weight_map, or names a file outside its folder.
    static bool shardNames(const QString &indexPath, QStringList *names, QString *error);

private:
    void close();
    QString m_path;
    QString m_failure;
    void *m_map = nullptr;
    size_t m_size = 0;
    std::map<std::string, TensorView> m_tensors;
    std::map<std::string, std::string> m_metadata;
};

} // namespace brintovale::qwen3
