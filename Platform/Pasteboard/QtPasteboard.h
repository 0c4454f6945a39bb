#pragma once
#include "Platform/Pasteboard/Pasteboard.h"

#include <QObject>

namespace brintovale {

class X11Connection;

// The clipboard through QClipboard. On X11 the counter also moves when the
// selection owner is no longer the window Qt made for our last write: asked of
// the server, so a change is seen even before its event has been processed.
class QtPasteboard : public QObject, public Pasteboard {
    Q_OBJECT
public:
    QtPasteboard();
    ~QtPasteboard() override;

    qint64 changeCount() override;
    void clearContents() override;
    bool setString(const QString &text) override;
    std::optional<QString> string() override;
    std::vector<PasteboardItem> items() override;
    bool writeItems(const std::vector<PasteboardItem> &items) override;
    bool ownsContents() override;
    bool setPrimarySelection(const QString &text) override;

private:
    void onChanged();
    void syncOwner();
    void noteOwnWrite();
    unsigned long currentOwner() const;

    std::shared_ptr<X11Connection> m_x11;
    qint64 m_count = 0;
    unsigned long m_ownerWindow = 0;
    bool m_lossCounted = false;
    bool m_writing = false;
    bool m_localOwned = false;
};

} // namespace brintovale
