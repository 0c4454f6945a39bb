#pragma once
#include <QAbstractListModel>
#include <QPointer>

namespace brintovale {

class DiagnosticService;

// The health-check window's view of the shared service: one row per result,
// the running flag, the run and the copied report.
class DiagnosticViewModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY isRunningChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    Q_PROPERTY(bool showCopiedToast READ showCopiedToast NOTIFY showCopiedToastChanged)
public:
    enum Role {
        displayNameRole = Qt::UserRole + 1,
        statusRole,
        timingRole,
        rtfRole,
        fixtureRole,
        outputRole,
        hasOutputRole,
        errorRole,
        hasErrorRole,
    };

    explicit DiagnosticViewModel(DiagnosticService &service, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    bool isRunning() const;
    int count() const { return rowCount(); }
    bool showCopiedToast() const { return m_copiedCount > 0; }

    Q_INVOKABLE void run();
    // Puts the report on the clipboard and shows "copied" for 2 seconds.
    Q_INVOKABLE void copyResultsToClipboard();
    QString reportText() const;

Q_SIGNALS:
    void isRunningChanged();
    void countChanged();
    void showCopiedToastChanged();

private:
    void refresh();
    DiagnosticService &m_service;
    int m_rows = 0;
    int m_copiedCount = 0;
};

} // namespace brintovale
