#pragma once
#include <QHash>
#include <QString>
#include <memory>

namespace brintovale {

// Identity of one accessible object: the owning connection and object path on
// the accessibility bus. `native` keeps the backend's own object alive; equality
// never looks at it.
class AXElement {
public:
    AXElement() = default;
    AXElement(QString bus, QString path, std::shared_ptr<void> native = {})
        : m_bus(std::move(bus)), m_path(std::move(path)), m_native(std::move(native)) {}

    bool isNull() const { return m_bus.isEmpty() && m_path.isEmpty(); }
    const QString &bus() const { return m_bus; }
    const QString &path() const { return m_path; }
    void *native() const { return m_native.get(); }
    QString describe() const { return m_bus + m_path; }

    bool operator==(const AXElement &o) const { return m_bus == o.m_bus && m_path == o.m_path; }
    bool operator!=(const AXElement &o) const { return !(*this == o); }

private:
    QString m_bus;
    QString m_path;
    std::shared_ptr<void> m_native;
};

inline size_t qHash(const AXElement &e, size_t seed = 0) { return qHashMulti(seed, e.bus(), e.path()); }

} // namespace brintovale
