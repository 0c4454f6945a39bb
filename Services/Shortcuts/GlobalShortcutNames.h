#pragma once
#include <QHash>
#include <QList>
#include <QString>
#include <functional>

namespace brintovale {

// The named global shortcuts: names defined without a combination, each with its
// key-down and key-up handlers. No combination is ever stored by the application,
// so these fire only when something calls keyDown/keyUp for a name.
class GlobalShortcutNames {
public:
    using Handler = std::function<void()>;

    void onKeyDown(const QString &name, Handler handler) { m_down[name].append(std::move(handler)); }
    void onKeyUp(const QString &name, Handler handler) { m_up[name].append(std::move(handler)); }
    void keyDown(const QString &name) const;
    void keyUp(const QString &name) const;
    int handlerCount(const QString &name) const { return int(m_down.value(name).size() + m_up.value(name).size()); }

private:
    QHash<QString, QList<Handler>> m_down;
    QHash<QString, QList<Handler>> m_up;
};

} // namespace brintovale
