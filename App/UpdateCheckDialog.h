#pragma once
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

class QWidget;

namespace brintovale {

// What one update dialog shows.
struct UpdateDialogContent {
    QString title;
    QString detail;
    bool checking = false; // a busy indicator; Escape runs the action
    std::optional<std::pair<QString, QUrl>> link;
    QString actionTitle;
};

// Shows the update dialogs; the service decides what and when.
class UpdateDialogPresenting {
public:
    virtual ~UpdateDialogPresenting() = default;
    // Replaces any dialog on screen. `action` runs on the action button (and on
    // close when no onClose is given); the dialog closes first.
    virtual void show(const UpdateDialogContent &content, std::function<void()> action,
                      std::function<void()> onClose) = 0;
    // Closes without running anything.
    virtual void dismiss() = 0;
    virtual bool isVisible() const = 0;
    virtual void raise() = 0;
};

// The small panel of the update checks: header "检查更新", a card with the icon,
// title, busy indicator and detail, then the link and the action button.
class UpdateCheckDialog final : public UpdateDialogPresenting {
public:
    UpdateCheckDialog();
    ~UpdateCheckDialog() override;
    void show(const UpdateDialogContent &content, std::function<void()> action,
              std::function<void()> onClose) override;
    void dismiss() override;
    bool isVisible() const override;
    void raise() override;
    // The panel on screen, or null.
    QWidget *window() const;

private:
    struct Panel;
    std::unique_ptr<Panel> m_panel;
};

} // namespace brintovale
