#include "Views/Diagnostics/ContactPageModel.h"

#include "Models/L10n.h"
#include "Services/Feedback/ContactFeedbackModel.h"

namespace brintovale {

ContactPageModel::ContactPageModel(ContactFeedbackModel &feedback, ContactNPSModel &nps, QObject *parent)
    : QObject(parent), m_feedback(feedback), m_nps(nps)
{
    connect(&feedback, &ContactFeedbackModel::categoryChanged, this, &ContactPageModel::messageHintKeyChanged);
    connect(&feedback, &ContactFeedbackModel::messageChanged, this, &ContactPageModel::messageScalarCountChanged);
    // Any edit after a confirmed or failed send returns the form to plain editing.
    for (auto signal : {&ContactFeedbackModel::messageChanged, &ContactFeedbackModel::contactChanged,
                        &ContactFeedbackModel::categoryChanged})
        connect(&feedback, signal, this, [this] { m_feedback.clearDeliveryState(); });
}

QObject *ContactPageModel::feedbackObject() const { return &m_feedback; }
QObject *ContactPageModel::npsObject() const { return &m_nps; }
QObject *ContactPageModel::scoreDeliveryObject() const { return &m_nps.delivery(); }

QString ContactPageModel::hintKey(const QString &category)
{
    if (category == QLatin1String("idea"))
        return QStringLiteral("最近哪件事还做不好？你现在怎么完成？");
    if (category == QLatin1String("other"))
        return QStringLiteral("哪次使用让你愿意继续用，或改用别的办法？");
    return QStringLiteral("你当时在做什么？哪里没有按预期工作？");
}

QString ContactPageModel::messageHintKey() const { return hintKey(m_feedback.category()); }

int ContactPageModel::messageScalarCount() const { return ContactFeedbackModel::scalarCount(m_feedback.message()); }

void ContactPageModel::sendFeedback() { m_feedback.send(L10n::language()); }

void ContactPageModel::sendScore(int score) { m_nps.send(score, L10n::language()); }

void ContactPageModel::retryScore()
{
    if (m_nps.score())
        m_nps.send(*m_nps.score(), L10n::language());
}

void ContactPageModel::startMessage(const QString &key)
{
    if (m_feedback.message().isEmpty())
        m_feedback.setMessage(L10n::translated(key));
}

} // namespace brintovale
