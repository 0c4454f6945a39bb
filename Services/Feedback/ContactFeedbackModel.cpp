#include "Services/Feedback/ContactFeedbackModel.h"

#include "Services/Feedback/FeedbackTransport.h"

#include <QPointer>
#include <QUuid>

namespace brintovale {

namespace {

std::optional<QUrl> &configuredEndpoint()
{
    static std::optional<QUrl> endpoint;
    return endpoint;
}

bool isWhite(char32_t c) { return QChar::isSpace(c); }

} // namespace

ContactFeedbackModel::ContactFeedbackModel(std::shared_ptr<FeedbackTransport> transport, QObject *parent)
    : QObject(parent), m_transport(std::move(transport))
{
    for (auto signal : {&ContactFeedbackModel::messageChanged, &ContactFeedbackModel::contactChanged,
                        &ContactFeedbackModel::isSendingChanged, &ContactFeedbackModel::receiptChanged})
        connect(this, signal, this, &ContactFeedbackModel::canSendChanged);
}

ContactFeedbackModel::~ContactFeedbackModel() = default;

void ContactFeedbackModel::configureEndpoint(std::optional<QUrl> endpoint) { configuredEndpoint() = std::move(endpoint); }

std::shared_ptr<FeedbackTransport> ContactFeedbackModel::makeTransport()
{
    const auto &endpoint = configuredEndpoint();
    if (!endpoint || !endpoint->isValid() || endpoint->isEmpty())
        return nullptr;
    return std::make_shared<BackendFeedbackTransport>(*endpoint);
}

ContactFeedbackModel &ContactFeedbackModel::shared()
{
    static ContactFeedbackModel *model = new ContactFeedbackModel(makeTransport());
    return *model;
}

int ContactFeedbackModel::scalarCount(const QString &text) { return int(text.toUcs4().size()); }

QString ContactFeedbackModel::trimmed(const QString &text)
{
    // Unicode white space and line breaks at both ends (by scalar, so characters
    // outside the basic plane are judged whole).
    const QList<uint> scalars = text.toUcs4();
    qsizetype begin = 0, end = scalars.size();
    while (begin < end && isWhite(char32_t(scalars[begin])))
        ++begin;
    while (end > begin && isWhite(char32_t(scalars[end - 1])))
        --end;
    QString out;
    for (qsizetype i = begin; i < end; ++i) {
        const char32_t c = char32_t(scalars[i]);
        out.append(QString::fromUcs4(&c, 1));
    }
    return out;
}

void ContactFeedbackModel::setCategory(const QString &value)
{
    if (m_category == value)
        return;
    m_category = value;
    Q_EMIT categoryChanged();
}

void ContactFeedbackModel::setSource(const QString &value)
{
    if (m_source == value)
        return;
    m_source = value;
    Q_EMIT sourceChanged();
}

void ContactFeedbackModel::setMessage(const QString &value)
{
    if (m_message == value)
        return;
    m_message = value;
    Q_EMIT messageChanged();
}

void ContactFeedbackModel::setContact(const QString &value)
{
    if (m_contact == value)
        return;
    m_contact = value;
    Q_EMIT contactChanged();
}

void ContactFeedbackModel::setReceipt(const std::optional<QString> &value)
{
    if (m_receipt == value)
        return;
    m_receipt = value;
    Q_EMIT receiptChanged();
}

void ContactFeedbackModel::setFailed(bool value)
{
    if (m_failed == value)
        return;
    m_failed = value;
    Q_EMIT failedChanged();
}

void ContactFeedbackModel::setSending(bool value)
{
    if (m_isSending == value)
        return;
    m_isSending = value;
    Q_EMIT isSendingChanged();
}

bool ContactFeedbackModel::canSend() const
{
    const QString message = trimmed(m_message);
    return m_transport && !message.isEmpty() && scalarCount(message) <= maxMessageScalars
           && scalarCount(m_contact) <= maxContactScalars && !m_message.contains(QChar(0))
           && !m_contact.contains(QChar(0)) && !m_isSending && !m_receipt;
}

void ContactFeedbackModel::clearDeliveryState()
{
    setReceipt(std::nullopt);
    setFailed(false);
}

void ContactFeedbackModel::send(const QString &locale) { submit(locale); }

QCoro::Task<> ContactFeedbackModel::submit(QString locale)
{
    if (!canSend())
        co_return;
    FeedbackSubmission candidate;
    candidate.source = m_source;
    candidate.locale = locale == QLatin1String("en") ? QStringLiteral("en") : QStringLiteral("zh");
    candidate.category = m_category;
    candidate.message = trimmed(m_message);
    candidate.contact = trimmed(m_contact);
    // The same content sent again keeps its id; any difference gets a new one.
    candidate.submissionId = m_lastPayload ? m_lastPayload->submissionId
                                           : QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    if (m_lastPayload && !(candidate == *m_lastPayload))
        candidate.submissionId = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    m_lastPayload = candidate;
    setSending(true);
    setFailed(false);
    QPointer<ContactFeedbackModel> self(this);
    const std::shared_ptr<FeedbackTransport> transport = m_transport;
    std::optional<FeedbackReceipt> receipt;
    try {
        auto sending = transport->submit(candidate);
        receipt = co_await std::move(sending);
    } catch (...) {
        receipt.reset();
    }
    if (!self)
        co_return;
    if (receipt) {
        setReceipt(receipt->receipt);
        setSending(false);
    } else {
        setFailed(true);
        setSending(false);
    }
}

ContactNPSModel::ContactNPSModel(std::unique_ptr<ContactFeedbackModel> delivery, QObject *parent)
    : QObject(parent), m_delivery(std::move(delivery))
{
}

ContactNPSModel::~ContactNPSModel() = default;

ContactNPSModel &ContactNPSModel::shared()
{
    static ContactNPSModel *model =
        new ContactNPSModel(std::make_unique<ContactFeedbackModel>(ContactFeedbackModel::makeTransport()));
    return *model;
}

QString ContactNPSModel::scoreMessage(int score)
{
    return QStringLiteral("{\"schema\":\"brintovale.nps.v1\",\"question\":\"recommend-to-friend-or-colleague\",\"score\":")
           + QString::number(score) + QLatin1Char('}');
}

void ContactNPSModel::send(int score, const QString &locale) { submit(score, locale); }

QCoro::Task<> ContactNPSModel::submit(int score, QString locale)
{
    // Without a configured backend nothing could be sent: no score is chosen either.
    if (score < 0 || score > 10 || !m_delivery->isConfigured())
        co_return;
    if (m_delivery->isSending() || m_delivery->receipt())
        co_return;
    if (m_score && *m_score != score)
        co_return;
    if (m_score != score) {
        m_score = score;
        Q_EMIT scoreChanged();
    }
    m_delivery->setSource(ContactFeedbackModel::scoreSource);
    m_delivery->setCategory(QStringLiteral("other"));
    m_delivery->setMessage(scoreMessage(score));
    auto sending = m_delivery->submit(locale);
    co_await std::move(sending);
}

} // namespace brintovale
