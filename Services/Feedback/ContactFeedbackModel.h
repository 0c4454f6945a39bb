#pragma once
#include "Services/Feedback/FeedbackSubmission.h"

#include <QCoroTask>
#include <QObject>
#include <QUrl>
#include <memory>
#include <optional>

namespace brintovale {

class FeedbackTransport;

// The written feedback form and the delivery state of its last send. It sends
// only when asked, never retries by itself, and repeats the submission id when
// the same content is sent again (so the backend can tell a retry). Nothing is
// stored on disk. Main thread.
class ContactFeedbackModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString category READ category WRITE setCategory NOTIFY categoryChanged)
    Q_PROPERTY(QString message READ message WRITE setMessage NOTIFY messageChanged)
    Q_PROPERTY(QString contact READ contact WRITE setContact NOTIFY contactChanged)
    Q_PROPERTY(bool isSending READ isSending NOTIFY isSendingChanged)
    Q_PROPERTY(QString receipt READ receiptText NOTIFY receiptChanged)
    Q_PROPERTY(bool hasReceipt READ hasReceipt NOTIFY receiptChanged)
    Q_PROPERTY(bool failed READ failed WRITE setFailed NOTIFY failedChanged)
    Q_PROPERTY(bool canSend READ canSend NOTIFY canSendChanged)
    Q_PROPERTY(bool isConfigured READ isConfigured CONSTANT)
public:
    // The backend's contract fixes these labels, whatever the desktop sending them.
    static inline const QString appSource = QStringLiteral("macos-app");
    static inline const QString scoreSource = QStringLiteral("macos-nps");
    static constexpr int maxMessageScalars = 2000;
    static constexpr int maxContactScalars = 200;

    // No transport: feedback is not configured on this installation; nothing can be sent.
    explicit ContactFeedbackModel(std::shared_ptr<FeedbackTransport> transport, QObject *parent = nullptr);
    ~ContactFeedbackModel() override;

    // The application's instance over the configured endpoint (set once by the
    // composition root; none leaves feedback unconfigured).
    static ContactFeedbackModel &shared();
    static void configureEndpoint(std::optional<QUrl> endpoint);
    static std::shared_ptr<FeedbackTransport> makeTransport();

    QString category() const { return m_category; }
    void setCategory(const QString &value);
    QString source() const { return m_source; }
    void setSource(const QString &value);
    QString message() const { return m_message; }
    void setMessage(const QString &value);
    QString contact() const { return m_contact; }
    void setContact(const QString &value);
    bool isSending() const { return m_isSending; }
    const std::optional<QString> &receipt() const { return m_receipt; }
    QString receiptText() const { return m_receipt.value_or(QString()); }
    bool hasReceipt() const { return m_receipt.has_value(); }
    void setReceipt(const std::optional<QString> &value);
    bool failed() const { return m_failed; }
    void setFailed(bool value);
    bool isConfigured() const { return m_transport != nullptr; }
    const std::optional<FeedbackSubmission> &lastPayload() const { return m_lastPayload; }

    bool canSend() const;
    // One send attempt with the interface language ("en" gives "en", anything else "zh").
    QCoro::Task<> submit(QString locale);
    // Any edit returns a confirmed or failed form to plain editing.
    Q_INVOKABLE void clearDeliveryState();
    Q_INVOKABLE void send(const QString &locale);

    static int scalarCount(const QString &text);
    static QString trimmed(const QString &text);

Q_SIGNALS:
    void categoryChanged();
    void sourceChanged();
    void messageChanged();
    void contactChanged();
    void isSendingChanged();
    void receiptChanged();
    void failedChanged();
    void canSendChanged();

private:
    void setSending(bool value);

    std::shared_ptr<FeedbackTransport> m_transport;
    QString m_category = QStringLiteral("issue");
    QString m_source = appSource;
    QString m_message;
    QString m_contact;
    bool m_isSending = false;
    std::optional<QString> m_receipt;
    bool m_failed = false;
    std::optional<FeedbackSubmission> m_lastPayload;
};

// The recommendation score 0–10, sent through a feedback model of its own.
class ContactNPSModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(int score READ scoreValue NOTIFY scoreChanged)
    Q_PROPERTY(bool hasScore READ hasScore NOTIFY scoreChanged)
    Q_PROPERTY(QObject *delivery READ deliveryObject CONSTANT)
public:
    explicit ContactNPSModel(std::unique_ptr<ContactFeedbackModel> delivery, QObject *parent = nullptr);
    ~ContactNPSModel() override;
    static ContactNPSModel &shared();

    ContactFeedbackModel &delivery() const { return *m_delivery; }
    QObject *deliveryObject() const { return m_delivery.get(); }
    const std::optional<int> &score() const { return m_score; }
    int scoreValue() const { return m_score.value_or(-1); }
    bool hasScore() const { return m_score.has_value(); }

    QCoro::Task<> submit(int score, QString locale);
    Q_INVOKABLE void send(int score, const QString &locale);

    static QString scoreMessage(int score);

Q_SIGNALS:
    void scoreChanged();

private:
    std::unique_ptr<ContactFeedbackModel> m_delivery;
    std::optional<int> m_score;
};

} // namespace brintovale
