/*
 * Answers questions about devices, defaults and mute by asking the sound server each time; nothing
 * is cached. A query takes the connection's Lock, gets a ready context and starts an operation
 * whose callback fills a state struct on the caller's stack. awaitPulseOperation() sleeps until
 * the operation is over, which is why that struct can be local. Methods that return int give 0 for
 * success and a PulseAudio error code otherwise.
 */
#include "Platform/Audio/PulseAudioHardware.h"
#include "Platform/Audio/PulseAudioOperation.h"

namespace brintovale {

namespace {
// Both list queries append to the same `out`, the caller's list: sources first, then sinks.
struct ListState {
    PulseAudioConnection *connection;
    QList<AudioHardwareDevice> *out;
};
// `found` tells a sink that does not exist from one that is merely not muted.
struct MuteState {
    PulseAudioConnection *connection;
    bool found = false;
    bool muted = false;
};
// `ok` starts as false, so an operation that ends without its callback counts as a failure.
struct SuccessState {
    PulseAudioConnection *connection;
    bool ok = false;
};
// Holds copies of the names, as the server info is valid only during the callback.
struct ServerState {
    PulseAudioConnection *connection;
    QString source;
    QString sink;
};
} // namespace

PulseAudioHardware::PulseAudioHardware() : m_connection(PulseAudioConnection::shared()) {}
PulseAudioHardware::~PulseAudioHardware()
{
    // The connection is shared and may live on after this object, so the handler has to be taken
    // out of it.
    m_connection->setChangeHandler({});
}

int PulseAudioHardware::devices(QList<AudioHardwareDevice> &out)
{
    PulseAudioConnection::Lock lock(*m_connection);
    int status = 0;
    pa_context *ctx = m_connection->readyContext(&status);
    // Zero would read as success, so a missing context is given an error code in any case.
    if (!ctx) return status ? status : PA_ERR_CONNECTIONREFUSED;
    // Cleared only once a context is ready: without a server the caller's list keeps its old
    // entries.
    out.clear();
    ListState state{m_connection.get(), &out};
    const bool sources = awaitPulseOperation(
        *m_connection, pa_context_get_source_info_list(
                           ctx,
                           [](pa_context *, const pa_source_info *i, int eol, void *u) {
                               auto *s = static_cast<ListState *>(u);
                               // The callback runs once for each source and a last time with `eol`
                               // set and no info, so `i` must not be read before this test. An
                               // error also arrives as a nonzero `eol`.
                               if (eol) return s->connection->signal();
                               // A monitor records what a sink plays. It stays in the list but
                               // with 0 channels, while a stereo microphone gets 2.
                               const bool monitor = i->monitor_of_sink != PA_INVALID_INDEX;
                               s->out->append({QString::fromUtf8(i->name),
                                               QString::fromUtf8(i->description ? i->description : i->name),
                                               monitor ? 0 : static_cast<int>(i->sample_spec.channels)});
                           },
                           &state));
    const bool sinks = awaitPulseOperation(
        *m_connection, pa_context_get_sink_info_list(
                           ctx,
                           [](pa_context *, const pa_sink_info *i, int eol, void *u) {
                               auto *s = static_cast<ListState *>(u);
                               if (eol) return s->connection->signal();
                               // Sinks are listed with 0 input channels, and the name stands in
                               // for a missing description.
                               s->out->append({QString::fromUtf8(i->name),
                                               QString::fromUtf8(i->description ? i->description : i->name), 0});
                           },
                           &state));
    return sources && sinks ? 0 : pa_context_errno(ctx);
}

// One request fetches both names; a caller passes nullptr for the one it does not want. A default
// the server has not set comes back as an empty string with result 0.
int PulseAudioHardware::serverDefaults(QString *source, QString *sink)
{
    PulseAudioConnection::Lock lock(*m_connection);
    int status = 0;
    pa_context *ctx = m_connection->readyContext(&status);
    if (!ctx) return status ? status : PA_ERR_CONNECTIONREFUSED;
    ServerState state{m_connection.get(), {}, {}};
    const bool ok = awaitPulseOperation(*m_connection, pa_context_get_server_info(
                                                           ctx,
                                                           [](pa_context *, const pa_server_info *i, void *u) {
                                                               auto *s = static_cast<ServerState *>(u);
                                                               if (i) {
                                                                   s->source = QString::fromUtf8(i->default_source_name ? i->default_source_name : "");
                                                                   s->sink = QString::fromUtf8(i->default_sink_name ? i->default_sink_name : "");
                                                               }
                                                               // Signalled even when no info came, or the waiting
                                                               // thread would not learn that the reply is in.
                                                               s->connection->signal();
                                                           },
                                                           &state));
    if (!ok) return pa_context_errno(ctx);
    if (source) *source = state.source;
    if (sink) *sink = state.sink;
    return 0;
}

int PulseAudioHardware::defaultInputDevice(QString &uid)
{
    return serverDefaults(&uid, nullptr);
}

int PulseAudioHardware::defaultOutputDevice(QString &uid)
{
    return serverDefaults(nullptr, &uid);
}

// Writes `muted` only on success, so on an error the caller's value stays as it was.
int PulseAudioHardware::outputMute(const QString &uid, bool &muted)
{
    PulseAudioConnection::Lock lock(*m_connection);
    int status = 0;
    pa_context *ctx = m_connection->readyContext(&status);
    if (!ctx) return status ? status : PA_ERR_CONNECTIONREFUSED;
    MuteState state{m_connection.get()};
    const QByteArray name = uid.toUtf8();
    const bool ok = awaitPulseOperation(*m_connection, pa_context_get_sink_info_by_name(
                                                           ctx, name.constData(),
                                                           [](pa_context *, const pa_sink_info *i, int eol, void *u) {
                                                               auto *s = static_cast<MuteState *>(u);
                                                               // For an existing sink the callback comes twice,
                                                               // first with the info and then with `eol` set. The
                                                               // second call must leave `found` and `muted` alone;
                                                               // for an unknown name only the `eol` call comes.
                                                               if (!eol && i) {
                                                                   s->found = true;
                                                                   s->muted = i->mute != 0;
                                                               }
                                                               s->connection->signal();
                                                           },
                                                           &state));
    // The context may hold no error even though no sink was found, so PA_ERR_NOENTITY keeps the
    // result from being 0.
    if (!ok || !state.found) return pa_context_errno(ctx) ? pa_context_errno(ctx) : PA_ERR_NOENTITY;
    muted = state.muted;
    return 0;
}

int PulseAudioHardware::setOutputMute(const QString &uid, bool muted)
{
    PulseAudioConnection::Lock lock(*m_connection);
    int status = 0;
    pa_context *ctx = m_connection->readyContext(&status);
    if (!ctx) return status ? status : PA_ERR_CONNECTIONREFUSED;
    SuccessState state{m_connection.get()};
    const QByteArray name = uid.toUtf8();
    const bool started = awaitPulseOperation(*m_connection, pa_context_set_sink_mute_by_name(
                                                                ctx, name.constData(), muted ? 1 : 0,
                                                                [](pa_context *, int success, void *u) {
                                                                    auto *s = static_cast<SuccessState *>(u);
                                                                    // The server can receive the request and still
                                                                    // refuse it, so this flag is kept apart from
                                                                    // `started`, which only says that the request went
                                                                    // out.
                                                                    s->ok = success != 0;
                                                                    s->connection->signal();
                                                                },
                                                                &state));
    if (!started || !state.ok) return pa_context_errno(ctx) ? pa_context_errno(ctx) : PA_ERR_NOENTITY;
    return 0;
}

void PulseAudioHardware::setDeviceListChangedHandler(std::function<void()> handler)
{
    // Set before connecting, so an event that follows the subscription at once already finds the
    // handler.
    m_connection->setChangeHandler(std::move(handler));
    // Connect now, so the subscription is in place before the first change.
    PulseAudioConnection::Lock lock(*m_connection);
    // The result is ignored: without a server the handler stays registered, and the next
    // readyContext() that connects subscribes for it.
    m_connection->readyContext();
}

} // namespace brintovale
