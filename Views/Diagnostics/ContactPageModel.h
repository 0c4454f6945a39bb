#pragma once
#include <QObject>
#include <QPointer>

namespace brintovale {

class ContactFeedbackModel;
class ContactNPSModel;

// What the contact page shows beside the two shared models: the hint for the
// chosen category, the counter of the message as typed, and the send actions
// in the interface language of the moment.
class ContactPageModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject *feedback READ feedbackObject CONSTANT)
    Q_PROPERTY(QObject *nps READ npsObject CONSTANT)
    Q_PROPERTY(QObject *scoreDelivery READ scoreDeliveryObject CONSTANT)
    Q_PROPERTY(QString messageHintKey READ messageHintKey NOTIFY messageHintKeyChanged)
    Q_PROPERTY(int messageScalarCount READ messageScalarCount NOTIFY messageScalarCountChanged)
public:
    ContactPageModel(ContactFeedbackModel &feedback, ContactNPSModel &nps, QObject *parent = nullptr);

    QObject *feedbackObject() const;
    QObject *npsObject() const;
    QObject *scoreDeliveryObject() const;
    QString messageHintKey() const;
    int messageScalarCount() const;

    static QString hintKey(const QString &category);

    Q_INVOKABLE void sendFeedback();
    Q_INVOKABLE void sendScore(int score);
    Q_INVOKABLE void retryScore();
    // The starter texts, rendered, only while nothing is typed.
    Q_INVOKABLE void startMessage(const QString &key);

Q_SIGNALS:
    void messageHintKeyChanged();
    void messageScalarCountChanged();

private:
    ContactFeedbackModel &m_feedback;
    ContactNPSModel &m_nps;
};

} // namespace brintovale
