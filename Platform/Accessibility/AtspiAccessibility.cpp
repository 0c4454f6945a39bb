#include "Platform/Accessibility/AtspiAccessibility.h"

#include "Platform/Accessibility/Utf16Offsets.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcessEnvironment>
#include <QThread>
#include <algorithm>
#include <atspi/atspi.h>
#include <chrono>
#include <condition_variable>
#include <dlfcn.h>
#include <mutex>
#include <thread>

namespace {
// The accessibility thread's own context, seen only from that thread.
thread_local GMainContext *atspiThreadContext = nullptr;
} // namespace

// libatspi attaches connections it opens later (one to each application it reads,
// among others) to the default GLib context, which the GUI thread's event loop
// dispatches: both threads then ran inside libatspi and libdbus at once and the
// heap came apart. Every libatspi call and dispatch is made on the accessibility
// thread, so there the default context is answered with that thread's own, and
// no libatspi or libdbus source ever reaches another thread's loop. Defined in the
// program, this is the definition every library's call resolves to; elsewhere it
// answers GLib's own.
extern "C" __attribute__((visibility("default"))) GMainContext *g_main_context_default(void)
{
    if (GMainContext *own = atspiThreadContext)
        return own;
    using Default = GMainContext *(*)();
    static const auto glibDefault = reinterpret_cast<Default>(dlsym(RTLD_NEXT, "g_main_context_default"));
    return glibDefault();
}

namespace brintovale {

namespace {

const QString systemWidePath = QStringLiteral("/brintovale/system-wide");
const QString applicationPrefix = QStringLiteral("/brintovale/application/");

// libatspi is not thread-safe and a call into a busy application waits out its
// time-out: one thread of its own makes every libatspi call and dispatches its
// bus (its own GMainContext), so our windows keep answering meanwhile.
class AtspiThread {
public:
    // Lives for the whole process, like libatspi's own state.
    static AtspiThread &instance()
    {
        static auto *thread = new AtspiThread();
        return *thread;
    }

    GMainContext *context() const { return m_context; }
    bool isCurrent() const { return std::this_thread::get_id() == m_id; }

    void post(std::function<void()> job)
    {
        GSource *source = g_idle_source_new();
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        g_source_set_callback(
            source,
            [](gpointer p) -> gboolean {
                (*static_cast<std::function<void()> *>(p))();
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(job)), [](gpointer p) { delete static_cast<std::function<void()> *>(p); });
        g_source_attach(source, m_context);
        g_source_unref(source);
    }

    // Runs `job` on the thread and answers its result. A caller with an event
    // loop keeps serving its events (user input excepted, so no new work starts
    // from a click or key meanwhile) once the answer takes longer than a moment;
    // quick answers return without any event being served, as a direct call would.
    template <class Job>
    auto run(Job &&job, bool serveEvents = true) -> decltype(job())
    {
        using Result = decltype(job());
        if (isCurrent())
            return job();
        struct State {
            std::mutex mutex;
            std::condition_variable cv;
            std::optional<Result> result;
            QEventLoop *loop = nullptr;
        };
        auto state = std::make_shared<State>();
        post([state, &job] {
            Result r = job();
            const std::lock_guard lock(state->mutex);
            state->result.emplace(std::move(r));
            state->cv.notify_all();
            if (QEventLoop *loop = state->loop)
                QMetaObject::invokeMethod(loop, [loop] { loop->quit(); }, Qt::QueuedConnection);
        });
        std::unique_lock lock(state->mutex);
        if (state->cv.wait_for(lock, quickAnswer, [&] { return state->result.has_value(); }))
            return std::move(*state->result);
        if (serveEvents && QCoreApplication::instance() && QThread::currentThread()->eventDispatcher()) {
            QEventLoop loop;
            state->loop = &loop;
            lock.unlock();
            loop.exec(QEventLoop::ExcludeUserInputEvents);
            lock.lock();
            state->loop = nullptr;
        }
        state->cv.wait(lock, [&] { return state->result.has_value(); });
        return std::move(*state->result);
    }

private:
    static constexpr std::chrono::milliseconds quickAnswer{20};

    AtspiThread() : m_context(g_main_context_new()), m_loop(g_main_loop_new(m_context, FALSE))
    {
        std::thread thread([this] {
            atspiThreadContext = m_context;
            g_main_context_push_thread_default(m_context);
            g_main_loop_run(m_loop);
        });
        m_id = thread.get_id();
        thread.detach();
    }

    GMainContext *m_context;
    GMainLoop *m_loop;
    std::thread::id m_id;
};

// The last reference is dropped on the libatspi thread: freeing an object
// touches libatspi's tables.
void releaseNative(void *p)
{
    AtspiThread &thread = AtspiThread::instance();
    if (thread.isCurrent())
        g_object_unref(p);
    else
        thread.post([p] { g_object_unref(p); });
}

AXElement wrap(AtspiAccessible *acc)
{
    if (!acc)
        return {};
    auto *obj = reinterpret_cast<AtspiObject *>(acc);
    const QString bus = obj->app && obj->app->bus_name ? QString::fromUtf8(obj->app->bus_name) : QString();
    const QString path = obj->path ? QString::fromUtf8(obj->path) : QString();
    g_object_ref(acc);
    return AXElement(bus, path, std::shared_ptr<void>(acc, releaseNative));
}

// Takes ownership of the reference the caller got from libatspi.
AXElement adopt(AtspiAccessible *acc)
{
    AXElement e = wrap(acc);
    if (acc)
        g_object_unref(acc);
    return e;
}

AtspiAccessible *native(const AXElement &e) { return static_cast<AtspiAccessible *>(e.native()); }

void clear(GError *&err)
{
    if (err)
        g_error_free(err);
    err = nullptr;
}

// Whether the object is in any of the states, from one read of its state set.
bool hasState(AtspiAccessible *acc, std::initializer_list<AtspiStateType> states)
{
    AtspiStateSet *set = atspi_accessible_get_state_set(acc);
    if (!set)
        return false;
    const bool on = std::any_of(states.begin(), states.end(), [set](AtspiStateType s) { return atspi_state_set_contains(set, s); });
    g_object_unref(set);
    return on;
}

bool hasState(AtspiAccessible *acc, AtspiStateType state) { return hasState(acc, {state}); }

AtspiRole roleOf(AtspiAccessible *acc)
{
    GError *err = nullptr;
    const AtspiRole role = atspi_accessible_get_role(acc, &err);
    if (err) {
        clear(err);
        return ATSPI_ROLE_INVALID;
    }
    return role;
}

// The text as the application reports it (see Utf16Offsets::withoutAstralPadding).
std::optional<QString> reportedTextOf(AtspiAccessible *acc)
{
    AtspiText *text = atspi_accessible_get_text_iface(acc);
    if (!text)
        return std::nullopt;
    GError *err = nullptr;
    const gint count = atspi_text_get_character_count(text, &err);
    if (err) {
        clear(err);
        g_object_unref(text);
        return std::nullopt;
    }
    gchar *s = atspi_text_get_text(text, 0, count, &err);
    g_object_unref(text);
    if (err) {
        clear(err);
        g_free(s);
        return std::nullopt;
    }
    const QString out = QString::fromUtf8(s ? s : "");
    g_free(s);
    return out;
}

bool toolkitCountsUtf16(AtspiAccessible *acc)
{
    // The toolkit is a property of the application's root object only.
    GError *err = nullptr;
    AtspiAccessible *app = atspi_accessible_get_application(acc, &err);
    clear(err);
    if (!app)
        return false;
    gchar *name = atspi_accessible_get_toolkit_name(app, &err);
    const bool qt = !err && name && QByteArray(name).compare("Qt", Qt::CaseInsensitive) == 0;
    clear(err);
    g_free(name);
    g_object_unref(app);
    return qt;
}

std::optional<QString> textOf(AtspiAccessible *acc)
{
    const auto reported = reportedTextOf(acc);
    return reported ? std::optional<QString>(Utf16Offsets::withoutAstralPadding(*reported)) : std::nullopt;
}

// The role as the delivery layer names it: single-line editors are text fields,
// multi-line editors text areas; read-only text is static text.
QString mappedRole(AtspiAccessible *acc)
{
    const AtspiRole role = roleOf(acc);
    switch (role) {
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT:
    case ATSPI_ROLE_SPIN_BUTTON:
        return QStringLiteral("AXTextField");
    case ATSPI_ROLE_TERMINAL:
        return QStringLiteral("AXTextArea");
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_PARAGRAPH:
    case ATSPI_ROLE_DOCUMENT_TEXT: {
        AtspiStateSet *set = atspi_accessible_get_state_set(acc);
        const bool editable = set && atspi_state_set_contains(set, ATSPI_STATE_EDITABLE);
        // Qt reports only MULTI_LINE (never SINGLE_LINE) on its editable text.
        const bool multiLine = set && atspi_state_set_contains(set, ATSPI_STATE_MULTI_LINE);
        if (set)
            g_object_unref(set);
        if (!editable)
            return QStringLiteral("AXStaticText");
        return multiLine ? QStringLiteral("AXTextArea") : QStringLiteral("AXTextField");
    }
    case ATSPI_ROLE_INVALID:
        return {};
    default: {
        gchar *name = atspi_role_get_name(role);
        QString out = QStringLiteral("AX");
        for (const QString &word : QString::fromUtf8(name ? name : "unknown").split(QLatin1Char(' '), Qt::SkipEmptyParts))
            out += word.left(1).toUpper() + word.mid(1);
        g_free(name);
        return out;
    }
    }
}

// The focused object inside one window, asked of the application in one call
// where it offers the Collection interface (GTK and Chromium do; walking their
// trees object by object takes hundreds of round trips). Empty `used` when the
// window has no such interface.
AXElement focusedByCollection(AtspiAccessible *window, bool &used)
{
    used = false;
    AtspiCollection *collection = atspi_accessible_get_collection_iface(window);
    if (!collection)
        return {};
    AtspiStateSet *states = atspi_state_set_new(nullptr);
    atspi_state_set_add(states, ATSPI_STATE_FOCUSED);
    AtspiMatchRule *rule = atspi_match_rule_new(states, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_NONE,
                                                nullptr, ATSPI_Collection_MATCH_NONE, nullptr, ATSPI_Collection_MATCH_NONE,
                                                FALSE);
    GError *err = nullptr;
    GArray *matches = atspi_collection_get_matches(collection, rule, ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE, &err);
    AXElement found;
    if (!err) {
        used = true;
        if (matches && matches->len > 0)
            found = wrap(g_array_index(matches, AtspiAccessible *, 0));
    }
    clear(err);
    if (matches) {
        for (guint i = 0; i < matches->len; ++i)
            g_object_unref(g_array_index(matches, AtspiAccessible *, i));
        g_array_free(matches, TRUE);
    }
    g_object_unref(rule);
    g_object_unref(states);
    g_object_unref(collection);
    return found;
}

// Shows each application on the desktop to `visit` until it answers true.
// On the libatspi thread.
void forEachApplication(const std::function<bool(AtspiAccessible *app)> &visit)
{
    AtspiAccessible *desktop = atspi_get_desktop(0);
    if (!desktop)
        return;
    GError *err = nullptr;
    const gint n = atspi_accessible_get_child_count(desktop, &err);
    clear(err);
    for (gint i = 0; i < n; ++i) {
        AtspiAccessible *app = atspi_accessible_get_child_at_index(desktop, i, &err);
        clear(err);
        if (!app)
            continue;
        const bool done = visit(app);
        g_object_unref(app);
        if (done)
            break;
    }
    g_object_unref(desktop);
}

// Which process each unique bus name belongs to. A unique name stays with one
// connection, hence one process, and a bus never gives it out again: the bus
// is asked once per name (each ask is a round trip to it). Read from any
// thread, so a known answer needs no trip to the libatspi thread either.
class ProcessNames {
public:
    static ProcessNames &instance()
    {
        // Never destroyed: the libatspi thread runs to the end of the process and may
        // still look a name up while the exit handlers run.
        static auto *const names = new ProcessNames;
        return *names;
    }
    std::optional<qint32> find(const QString &bus)
    {
        const std::lock_guard lock(m_mutex);
        const auto it = m_pids.constFind(bus);
        return it == m_pids.constEnd() ? std::nullopt : std::optional<qint32>(*it);
    }
    // On the libatspi thread, with the connection the name was seen on: names
    // of a bus that went away mean nothing on the next one.
    void remember(const void *connection, const QString &bus, qint32 pid)
    {
        const std::lock_guard lock(m_mutex);
        if (connection != m_connection || m_pids.size() >= 512) { // a new bus, or names of programs long gone
            m_pids.clear();
            m_connection = connection;
        }
        m_pids.insert(bus, pid);
    }

private:
    std::mutex m_mutex;
    const void *m_connection = nullptr;
    QHash<QString, qint32> m_pids;
};

bool uniqueName(const QString &bus) { return bus.startsWith(QLatin1Char(':')); }

// The process behind an object, 0 when the bus does not tell. On the libatspi thread.
qint32 processOf(AtspiAccessible *acc)
{
    const auto *obj = reinterpret_cast<AtspiObject *>(acc);
    const QString bus = obj->app && obj->app->bus_name ? QString::fromUtf8(obj->app->bus_name) : QString();
    if (uniqueName(bus))
        if (const auto pid = ProcessNames::instance().find(bus))
            return *pid;
    GError *err = nullptr;
    const guint pid = atspi_accessible_get_process_id(acc, &err);
    if (err) {
        clear(err);
        return 0;
    }
    if (uniqueName(bus) && qint32(pid) > 0)
        ProcessNames::instance().remember(obj->app->bus, bus, qint32(pid));
    return qint32(pid);
}

// The application object under a path of our own, so that registrations on
// "the application" are told apart from registrations on its objects.
AXElement applicationOf(AtspiAccessible *app, qint32 pid)
{
    const AXElement real = wrap(app);
    return AXElement(real.bus(), applicationPrefix + QString::number(pid),
                     std::shared_ptr<void>(g_object_ref(app), releaseNative));
}

// The event is the listener's own copy (with a reference on its source and
// sender): kept, every event would keep its accessible for our process's life.
void onEvent(AtspiEvent *event, void *user)
{
    static_cast<AtspiAccessibility *>(user)->handleEvent(event);
    if (event)
        g_boxed_free(ATSPI_TYPE_EVENT, event);
}

const char *const eventTypes[] = {
    "object:state-changed:focused", "object:text-changed", "object:text-caret-moved",
    "object:text-selection-changed", "window:activate", "window:deactivate",
};

bool sessionBusConfigured()
{
    const auto env = QProcessEnvironment::systemEnvironment();
    if (!env.value(QStringLiteral("DBUS_SESSION_BUS_ADDRESS")).isEmpty()
        || !env.value(QStringLiteral("AT_SPI_BUS_ADDRESS")).isEmpty())
        return true;
    const QString runtime = env.value(QStringLiteral("XDG_RUNTIME_DIR"));
    return !runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/bus"));
}

} // namespace

class AtspiObserver : public AXObserver {
public:
    AtspiObserver(std::weak_ptr<AtspiAccessibility> owner, qint32 pid, Callback cb)
        : owner(std::move(owner)), pid(pid), callback(std::move(cb)) {}
    // The connection may have been replaced and gone before its observers.
    ~AtspiObserver() override
    {
        if (const auto o = owner.lock())
            o->detach(this);
    }

    int addNotification(const AXElement &element, const QString &notification) override
    {
        if (element.isNull())
            return AXResult::illegalArgument;
        registrations.push_back({element, notification});
        return AXResult::success;
    }
    void removeNotification(const AXElement &element, const QString &notification) override
    {
        registrations.erase(std::remove_if(registrations.begin(), registrations.end(),
                                           [&](const auto &r) { return r.first == element && r.second == notification; }),
                            registrations.end());
    }
    bool wants(const AXElement &element, const QString &notification) const
    {
        return std::any_of(registrations.begin(), registrations.end(),
                           [&](const auto &r) { return r.first == element && r.second == notification; });
    }
    bool wantsApplication(const QString &notification) const
    {
        return std::any_of(registrations.begin(), registrations.end(), [&](const auto &r) {
            return r.second == notification && r.first.path().startsWith(applicationPrefix);
        });
    }

    std::weak_ptr<AtspiAccessibility> owner;
    qint32 pid;
    Callback callback;
    std::vector<std::pair<AXElement, QString>> registrations;
};

Accessibility::~Accessibility() = default;

AtspiAccessibility::AtspiAccessibility() = default;

std::shared_ptr<AtspiAccessibility> AtspiAccessibility::connect(int timeoutMs, FrontPID frontPID)
{
    // libdbus would otherwise autolaunch a bus of its own that outlives us.
    if (!sessionBusConfigured())
        return nullptr;
    std::shared_ptr<AtspiAccessibility> self(new AtspiAccessibility());
    self->m_frontPID = std::move(frontPID);
    self->m_dispatch = std::make_unique<QObject>();
    // Observers hear on the main thread, whoever connected first.
    if (auto *app = QCoreApplication::instance())
        self->m_dispatch->moveToThread(app->thread());
    // The caller's events wait for the connection: none of them is to reach a
    // half-made client.
    const bool connected = AtspiThread::instance().run(
        [&] {
            if (!atspi_is_initialized()) {
                // Set before the start: what libatspi attaches to "its" context
                // meanwhile (deferred messages) would otherwise go to GLib's default.
                if (!atspi_get_a11y_bus())
                    return false;
                atspi_set_main_context(AtspiThread::instance().context());
                const int rc = atspi_init();
                if (rc != 0 && rc != 1)
                    return false;
            }
            if (!atspi_get_a11y_bus())
                return false;
            atspi_set_timeout(timeoutMs, qMax(timeoutMs, 2000));
            AtspiEventListener *listener = atspi_event_listener_new(onEvent, self.get(), nullptr);
            for (const char *type : eventTypes) {
                GError *err = nullptr;
                atspi_event_listener_register(listener, type, &err);
                clear(err);
            }
            self->m_listener = listener;
            return true;
        },
        false);
    if (!connected)
        return nullptr;
    return self;
}

AtspiAccessibility::~AtspiAccessibility()
{
    if (m_listener) {
        // After this no event reaches us; events already posted die with m_dispatch.
        AtspiThread::instance().run(
            [this] {
                auto *listener = static_cast<AtspiEventListener *>(m_listener);
                for (const char *type : eventTypes) {
                    GError *err = nullptr;
                    atspi_event_listener_deregister(listener, type, &err);
                    clear(err);
                }
                g_object_unref(listener);
                m_focus = AXElement();
                return true;
            },
            false);
    }
}

bool AtspiAccessibility::isTrusted()
{
    // A paste asks before every read of the field: the bus's answer is kept for
    // a moment instead of a round trip to it each time.
    const auto now = std::chrono::steady_clock::now();
    {
        const std::lock_guard lock(m_trustMutex);
        if (m_trustReadAt && now - *m_trustReadAt < trustKeptFor)
            return m_trusted;
    }
    // Not under the lock: the read may serve events that ask again.
    const bool trusted = readTrust();
    const std::lock_guard lock(m_trustMutex);
    m_trusted = trusted;
    m_trustReadAt = now;
    return trusted;
}

namespace {
// A property call on the accessibility bus's status. Made as a plain message: a
// QDBusInterface would first ask the launcher for its introspection, a second round
// trip each time.
QDBusMessage statusCall(const QString &method, const QVariantList &arguments)
{
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                                       QStringLiteral("org.freedesktop.DBus.Properties"), method);
    call.setArguments(arguments);
    return call;
}
} // namespace

bool AtspiAccessibility::readTrust()
{
    if (!AtspiThread::instance().run([] { return atspi_get_a11y_bus() != nullptr; }))
        return false;
    const QDBusReply<QDBusVariant> enabled = QDBusConnection::sessionBus().call(
        statusCall(QStringLiteral("Get"), {QStringLiteral("org.a11y.Status"), QStringLiteral("IsEnabled")}),
        QDBus::Block, 500);
    // Without the status service (some minimal sessions) a reachable bus is enough.
    if (!enabled.isValid())
        return true;
    return enabled.value().variant().toBool();
}

bool AtspiAccessibility::requestTrust()
{
    QDBusConnection::sessionBus().call(statusCall(QStringLiteral("Set"),
                                                  {QStringLiteral("org.a11y.Status"), QStringLiteral("IsEnabled"),
                                                   QVariant::fromValue(QDBusVariant(true))}),
                                       QDBus::Block, 500);
    {
        const std::lock_guard lock(m_trustMutex);
        m_trustReadAt.reset();
    }
    return isTrusted();
}

AXElement AtspiAccessibility::systemWideElement() { return AXElement(QStringLiteral("brintovale"), systemWidePath); }

AXElement AtspiAccessibility::applicationElement(qint32 pid)
{
    return AtspiThread::instance().run([&]() -> AXElement {
        if (pid <= 0)
            return {};
        AXElement found;
        forEachApplication([&](AtspiAccessible *app) {
            if (processOf(app) != pid)
                return false;
            found = applicationOf(app, pid);
            return true;
        });
        return found;
    });
}

std::optional<qint32> AtspiAccessibility::elementPID(const AXElement &element)
{
    if (uniqueName(element.bus()))
        if (const auto pid = ProcessNames::instance().find(element.bus()); pid && *pid > 0)
            return pid;
    return AtspiThread::instance().run([&]() -> std::optional<qint32> {
        AtspiAccessible *acc = native(element);
        const qint32 pid = acc ? processOf(acc) : 0;
        if (pid <= 0)
            return std::nullopt;
        return pid;
    });
}

bool AtspiAccessibility::isTerminal(const AXElement &element)
{
    return AtspiThread::instance().run([&]() -> bool {
        AtspiAccessible *acc = native(element);
        return acc && roleOf(acc) == ATSPI_ROLE_TERMINAL;
    });
}

std::optional<QString> AtspiAccessibility::toolkitName(qint32 pid)
{
    return AtspiThread::instance().run([&]() -> std::optional<QString> {
        const AXElement application = applicationElement(pid);
        AtspiAccessible *app = native(application);
        if (!app)
            return std::nullopt;
        GError *err = nullptr;
        gchar *name = atspi_accessible_get_toolkit_name(app, &err);
        if (err) {
            clear(err);
            g_free(name);
            return std::nullopt;
        }
        const QString out = QString::fromUtf8(name ? name : "");
        g_free(name);
        if (out.isEmpty())
            return std::nullopt;
        return out;
    });
}

AXElement AtspiAccessibility::activeApplication(qint32 skipping)
{
    AXElement found;
    forEachApplication([&](AtspiAccessible *app) {
        if (skipping > 0 && processOf(app) == skipping)
            return false;
        GError *err = nullptr;
        const gint windows = atspi_accessible_get_child_count(app, &err);
        clear(err);
        bool active = false;
        for (gint w = 0; w < windows && !active; ++w) {
            AtspiAccessible *window = atspi_accessible_get_child_at_index(app, w, &err);
            clear(err);
            if (!window)
                continue;
            active = hasState(window, ATSPI_STATE_ACTIVE);
            g_object_unref(window);
        }
        const qint32 pid = active ? processOf(app) : 0;
        if (pid <= 0)
            return false;
        found = applicationOf(app, pid);
        return true;
    });
    return found;
}

AXAttributeResult AtspiAccessibility::systemFocused(std::optional<qint32> front)
{
    // Our own process is not asked while it holds no focus: its answers come from
    // the thread waiting here, each once that thread gets round to it.
    const qint32 holdsNoFocus = m_holdsNoFocus.load();
    // The object that last reported gaining the focus, while it still holds it
    // and belongs to the front application.
    if (AtspiAccessible *acc = native(m_focus);
        acc && !(holdsNoFocus && elementPID(m_focus) == holdsNoFocus) && hasState(acc, ATSPI_STATE_FOCUSED)) {
        if (!front || elementPID(m_focus) == front)
            return AXAttributeResult::ok(AXAttributeValue::ofElement(m_focus));
    }
    // Focus events alone are not enough: a field focused before we listened (the
    // application started after the click) or whose event was lost has none.
    const AXElement application = front ? applicationElement(*front) : activeApplication(holdsNoFocus);
    if (application.isNull())
        return AXAttributeResult::error(AXResult::noValue);
    const AXAttributeResult found = focusedOf(application, front);
    if (found.code != AXResult::success || found.value.kind != AXAttributeValue::Kind::element)
        return AXAttributeResult::error(AXResult::noValue);
    m_focus = found.value.element;
    return found;
}

AXAttributeResult AtspiAccessibility::focusedOf(const AXElement &element, std::optional<qint32> front)
{
    if (element.path() == systemWidePath)
        return systemFocused(front);
    AtspiAccessible *app = native(element);
    if (!app)
        return AXAttributeResult::error(AXResult::invalidElement);
    // Search the active window first, then the others; bounded, since each step
    // is a round trip to the application.
    GError *err = nullptr;
    const gint n = atspi_accessible_get_child_count(app, &err);
    if (err) {
        clear(err);
        return AXAttributeResult::error(AXResult::cannotComplete);
    }
    std::vector<AtspiAccessible *> windows;
    for (gint i = 0; i < n; ++i) {
        AtspiAccessible *w = atspi_accessible_get_child_at_index(app, i, &err);
        clear(err);
        if (w)
            windows.push_back(w);
    }
    std::stable_partition(windows.begin(), windows.end(), [](AtspiAccessible *w) { return hasState(w, ATSPI_STATE_ACTIVE); });
    AXElement found;
    int budget = 3000;
    std::function<void(AtspiAccessible *, int)> walk = [&](AtspiAccessible *node, int depth) {
        if (!found.isNull() || budget-- <= 0 || depth > 64)
            return;
        if (hasState(node, ATSPI_STATE_FOCUSED)) {
            found = wrap(node);
            return;
        }
        GError *e = nullptr;
        const gint c = atspi_accessible_get_child_count(node, &e);
        clear(e);
        for (gint i = 0; i < c && found.isNull(); ++i) {
            AtspiAccessible *child = atspi_accessible_get_child_at_index(node, i, &e);
            clear(e);
            if (!child)
                continue;
            walk(child, depth + 1);
            g_object_unref(child);
        }
    };
    for (AtspiAccessible *w : windows) {
        if (found.isNull()) {
            bool asked = false;
            found = focusedByCollection(w, asked);
            if (!asked)
                walk(w, 0);
        }
        g_object_unref(w);
    }
    if (found.isNull())
        return AXAttributeResult::error(AXResult::success);
    return AXAttributeResult::ok(AXAttributeValue::ofElement(found));
}

AXAttributeResult AtspiAccessibility::focusedWindowOf(const AXElement &application)
{
    AtspiAccessible *app = native(application);
    if (!app)
        return AXAttributeResult::error(AXResult::invalidElement);
    GError *err = nullptr;
    const gint n = atspi_accessible_get_child_count(app, &err);
    if (err) {
        clear(err);
        return AXAttributeResult::error(AXResult::cannotComplete);
    }
    AXElement active;
    for (gint i = 0; i < n && active.isNull(); ++i) {
        AtspiAccessible *w = atspi_accessible_get_child_at_index(app, i, &err);
        clear(err);
        if (!w)
            continue;
        if (hasState(w, ATSPI_STATE_ACTIVE))
            active = wrap(w);
        g_object_unref(w);
    }
    if (active.isNull())
        return AXAttributeResult::error(AXResult::noValue);
    return AXAttributeResult::ok(AXAttributeValue::ofElement(active));
}

AXAttributeResult AtspiAccessibility::windowOf(const AXElement &element)
{
    AtspiAccessible *acc = native(element);
    if (!acc)
        return AXAttributeResult::error(AXResult::invalidElement);
    g_object_ref(acc);
    AtspiAccessible *node = acc;
    for (int depth = 0; depth < 128; ++depth) {
        GError *err = nullptr;
        AtspiAccessible *parent = atspi_accessible_get_parent(node, &err);
        clear(err);
        if (!parent) {
            g_object_unref(node);
            return AXAttributeResult::error(AXResult::noValue);
        }
        if (roleOf(parent) == ATSPI_ROLE_APPLICATION) {
            g_object_unref(parent);
            if (node == acc) { // the object is itself a window
                g_object_unref(node);
                return AXAttributeResult::error(AXResult::noValue);
            }
            return AXAttributeResult::ok(AXAttributeValue::ofElement(adopt(node)));
        }
        g_object_unref(node);
        node = parent;
    }
    g_object_unref(node);
    return AXAttributeResult::error(AXResult::cannotComplete);
}

AXAttributeResult AtspiAccessibility::selectedRange(const AXElement &element, const std::optional<QString> &known)
{
    AtspiAccessible *acc = native(element);
    AtspiText *text = acc ? atspi_accessible_get_text_iface(acc) : nullptr;
    if (!text)
        return AXAttributeResult::error(AXResult::attributeUnsupported);
    // Offsets count in the text as reported; a known text without characters outside
    // the basic plane is that text (no filler can be in it).
    const auto value = known && !Utf16Offsets::hasAstral(*known) ? known : reportedTextOf(acc);
    // Qt's bridge hands out its own positions, UTF-16 units, as they are; the other
    // toolkits count code points. They differ only past a character outside the basic plane.
    const bool utf16 = value && Utf16Offsets::hasAstral(*value) && toolkitCountsUtf16(acc);
    const auto offset = [&](qint64 reportedOffset) {
        const QString &reported = value.value_or(QString());
        if (utf16)
            return qBound<qint64>(0, reportedOffset, reported.size());
        return Utf16Offsets::withoutAstralPadding(reported, Utf16Offsets::fromCodePoints(reported, reportedOffset));
    };
    GError *err = nullptr;
    AXTextSelection sel;
    const gint n = atspi_text_get_n_selections(text, &err);
    clear(err);
    bool have = false;
    if (n > 0) {
        AtspiRange *r = atspi_text_get_selection(text, 0, &err);
        if (!err && r) {
            const qint64 a = qMin(r->start_offset, r->end_offset);
            const qint64 b = qMax(r->start_offset, r->end_offset);
            const qint64 start = offset(a);
            const qint64 end = offset(b);
            sel = {start, end - start};
            have = b > a;
        }
        clear(err);
        g_free(r);
    }
    if (!have) {
        const gint caret = atspi_text_get_caret_offset(text, &err);
        if (err) {
            clear(err);
            g_object_unref(text);
            return AXAttributeResult::error(AXResult::cannotComplete);
        }
        sel = {offset(caret), 0};
    }
    g_object_unref(text);
    return AXAttributeResult::ok(AXAttributeValue::ofRange(sel));
}

AXAttributeResult AtspiAccessibility::selectedText(const AXElement &element)
{
    const AXAttributeResult range = selectedRange(element);
    if (range.code != AXResult::success)
        return range;
    const auto value = textOf(native(element));
    if (!value)
        return AXAttributeResult::error(AXResult::noValue);
    return AXAttributeResult::ok(AXAttributeValue::ofText(value->mid(range.value.range.location, range.value.range.length)));
}

namespace {
// This process, where the window system says none of its windows has the keyboard
// (only the main thread of a GUI application knows); 0 otherwise.
qint32 ownProcessWithoutFocus()
{
    const auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    if (!app || QThread::currentThread() != app->thread() || QGuiApplication::focusWindow())
        return 0;
    return qint32(QCoreApplication::applicationPid());
}
} // namespace

AXAttributeResult AtspiAccessibility::copyAttribute(const AXElement &element, const QString &attribute)
{
    // The desktop's front process is asked here, on the caller's thread.
    std::optional<qint32> front;
    if (attribute == QLatin1String("AXFocusedUIElement") && element.path() == systemWidePath) {
        m_holdsNoFocus = ownProcessWithoutFocus();
        if (m_frontPID)
            front = m_frontPID();
    }
    return AtspiThread::instance().run([&] { return attributeOf(element, attribute, front); });
}

std::vector<AXAttributeResult> AtspiAccessibility::copyAttributes(const std::vector<AXAttributeRequest> &requests)
{
    std::vector<std::optional<qint32>> fronts(requests.size());
    for (size_t i = 0; i < requests.size(); ++i)
        if (requests[i].attribute == QLatin1String("AXFocusedUIElement") && requests[i].element.path() == systemWidePath) {
            m_holdsNoFocus = ownProcessWithoutFocus();
            if (m_frontPID)
                fronts[i] = m_frontPID();
        }
    return AtspiThread::instance().run([&] {
        std::vector<AXAttributeResult> out;
        out.reserve(requests.size());
        for (size_t i = 0; i < requests.size(); ++i) {
            const AXAttributeRequest &r = requests[i];
            // The selection right after the value is counted in that same text:
            // one read of it less, and offsets that match the value answered.
            if (r.attribute == QLatin1String("AXSelectedTextRange") && i > 0 && requests[i - 1].element == r.element
                && requests[i - 1].attribute == QLatin1String("AXValue") && out.back().code == AXResult::success
                && out.back().value.kind == AXAttributeValue::Kind::text) {
                out.push_back(selectedRange(r.element, out.back().value.text));
                continue;
            }
            out.push_back(attributeOf(r.element, r.attribute, fronts[i]));
        }
        return out;
    });
}

AXAttributeResult AtspiAccessibility::attributeOf(const AXElement &element, const QString &attribute,
                                                  std::optional<qint32> front)
{
    if (attribute == QLatin1String("AXFocusedUIElement"))
        return focusedOf(element, front);
    if (element.path() == systemWidePath)
        return AXAttributeResult::error(AXResult::attributeUnsupported);
    if (attribute == QLatin1String("AXFocusedWindow"))
        return focusedWindowOf(element);
    AtspiAccessible *acc = native(element);
    if (!acc)
        return AXAttributeResult::error(AXResult::invalidElement);
    if (attribute == QLatin1String("AXWindow"))
        return windowOf(element);
    if (attribute == QLatin1String("AXRole")) {
        const QString role = mappedRole(acc);
        if (role.isEmpty())
            return AXAttributeResult::error(AXResult::invalidElement);
        return AXAttributeResult::ok(AXAttributeValue::ofText(role));
    }
    if (attribute == QLatin1String("AXSubrole")) {
        const AtspiRole role = roleOf(acc);
        if (role == ATSPI_ROLE_PASSWORD_TEXT)
            return AXAttributeResult::ok(AXAttributeValue::ofText(QStringLiteral("AXSecureTextField")));
        if (role == ATSPI_ROLE_TERMINAL)
            return AXAttributeResult::ok(AXAttributeValue::ofText(QStringLiteral("AXTerminal")));
        return AXAttributeResult::error(AXResult::noValue);
    }
    if (attribute == QLatin1String("AXRoleDescription")) {
        GError *err = nullptr;
        gchar *name = atspi_accessible_get_localized_role_name(acc, &err);
        if (err) {
            clear(err);
            g_free(name);
            return AXAttributeResult::error(AXResult::cannotComplete);
        }
        const QString out = QString::fromUtf8(name ? name : "");
        g_free(name);
        return AXAttributeResult::ok(AXAttributeValue::ofText(out));
    }
    if (attribute == QLatin1String("AXFocused"))
        return AXAttributeResult::ok(AXAttributeValue::ofBool(hasState(acc, ATSPI_STATE_FOCUSED)));
    if (attribute == QLatin1String("AXMain"))
        return AXAttributeResult::ok(AXAttributeValue::ofBool(hasState(acc, ATSPI_STATE_ACTIVE)));
    if (attribute == QLatin1String("AXEnabled"))
        return AXAttributeResult::ok(
            AXAttributeValue::ofBool(hasState(acc, {ATSPI_STATE_ENABLED, ATSPI_STATE_SENSITIVE})));
    if (attribute == QLatin1String("AXValue")) {
        const auto text = textOf(acc);
        if (!text)
            return AXAttributeResult::error(AXResult::noValue);
        return AXAttributeResult::ok(AXAttributeValue::ofText(*text));
    }
    if (attribute == QLatin1String("AXSelectedTextRange"))
        return selectedRange(element);
    if (attribute == QLatin1String("AXSelectedText"))
        return selectedText(element);
    return AXAttributeResult::error(AXResult::attributeUnsupported);
}

std::optional<QStringList> AtspiAccessibility::attributeNames(const AXElement &element)
{
    return AtspiThread::instance().run([&]() -> std::optional<QStringList> {
        AtspiAccessible *acc = native(element);
        if (!acc)
            return std::nullopt;
        QStringList names{QStringLiteral("AXRole"), QStringLiteral("AXRoleDescription"), QStringLiteral("AXEnabled"),
                          QStringLiteral("AXWindow")};
        AtspiText *text = atspi_accessible_get_text_iface(acc);
        AtspiEditableText *editable = atspi_accessible_get_editable_text_iface(acc);
        if (text)
            names << QStringLiteral("AXSelectedText");
        if (text && editable)
            names << QStringLiteral("AXValue") << QStringLiteral("AXSelectedTextRange");
        if (text)
            g_object_unref(text);
        if (editable)
            g_object_unref(editable);
        return names;
    });
}

std::unique_ptr<AXObserver> AtspiAccessibility::createObserver(qint32 pid, AXObserver::Callback callback)
{
    if (pid <= 0 || !callback)
        return nullptr;
    auto obs = std::make_unique<AtspiObserver>(weak_from_this(), pid, std::move(callback));
    m_observers.push_back(obs.get());
    m_observing.store(true);
    return obs;
}

void AtspiAccessibility::detach(AtspiObserver *observer)
{
    m_observers.erase(std::remove(m_observers.begin(), m_observers.end(), observer), m_observers.end());
    m_observing.store(!m_observers.empty());
}

AXElement AtspiAccessibility::trackedFocus() const
{
    return AtspiThread::instance().run([this] { return m_focus; });
}

// On the libatspi thread: the focus is tracked here; what observers hear is
// posted to the thread that made the connection.
void AtspiAccessibility::handleEvent(void *raw)
{
    auto *event = static_cast<AtspiEvent *>(raw);
    if (!event || !event->source || !event->type)
        return;
    const QByteArray type(event->type);
    const bool focusGained = type.startsWith("object:state-changed:focused") && event->detail1 == 1;
    if (focusGained)
        m_focus = wrap(event->source);
    if (!m_observing.load())
        return;
    QString notification;
    bool onApplication = false;
    if (type.startsWith("object:text-changed"))
        notification = AXNotification::valueChanged;
    else if (type.startsWith("object:text-caret-moved") || type.startsWith("object:text-selection-changed"))
        notification = AXNotification::selectedTextChanged;
    else if (focusGained) {
        notification = AXNotification::focusedUIElementChanged;
        onApplication = true;
    } else if (type.startsWith("window:activate") || type.startsWith("window:deactivate")) {
        notification = AXNotification::focusedWindowChanged;
        onApplication = true;
    } else
        return;
    const AXElement source = wrap(event->source);
    const qint32 pid = onApplication ? elementPID(source).value_or(0) : 0;
    QMetaObject::invokeMethod(
        m_dispatch.get(), [this, source, notification, onApplication, pid] { notify(source, notification, onApplication, pid); },
        Qt::QueuedConnection);
}

std::optional<qint32> AtspiAccessibility::othersActiveWindowPID()
{
    return AtspiThread::instance().run([&]() -> std::optional<qint32> {
        // Our own windows are not asked over the bus: that call comes back to this
        // process, whose main thread may be the one waiting here, and then each one
        // takes a turn of its event loop, or the whole call timeout while it serves
        // none.
        const AXElement app = activeApplication(qint32(QCoreApplication::applicationPid()));
        AtspiAccessible *acc = app.isNull() ? nullptr : native(app);
        const qint32 pid = acc ? processOf(acc) : 0;
        if (pid <= 0)
            return std::nullopt;
        return pid;
    });
}

void AtspiAccessibility::deliverPendingReports()
{
    // An application's reports and its answers come over one connection, in the order
    // it sent them: those before its last answer are read by now. A turn of the
    // accessibility thread hands them on (its loop dispatches what it has read; no
    // loop of its own is run inside a job there), then they are delivered here.
    // That thread may be inside a call to this very process (a report's source
    // asked after): events are served while it is slow, or the call could only
    // end by its timeout.
    AtspiThread::instance().run([] { return true; });
    if (m_dispatch)
        QCoreApplication::sendPostedEvents(m_dispatch.get(), QEvent::MetaCall);
}

void AtspiAccessibility::notify(const AXElement &source, const QString &notification, bool onApplication, qint32 pid)
{
    // Copy: a callback may release its observer.
    const std::vector<AtspiObserver *> observers = m_observers;
    for (AtspiObserver *obs : observers) {
        if (std::find(m_observers.begin(), m_observers.end(), obs) == m_observers.end())
            continue;
        if (onApplication) {
            if (!obs->wantsApplication(notification) || pid != obs->pid)
                continue;
        } else if (!obs->wants(source, notification)) {
            continue;
        }
        const auto cb = obs->callback;
        cb(source, notification);
    }
}

} // namespace brintovale
