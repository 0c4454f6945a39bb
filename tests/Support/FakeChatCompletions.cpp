/*
 * Plays a chat-completions provider: each request is counted, checked for method, key and body,
 * and then answered as the chosen behaviour says. Failures return at once; an actual answer first
 * waits until the test lets answers go, and is then built whole or as a list of events. The
 * behaviour and the counter are atomics, while the answer text and the hold flag share a mutex
 * with the condition variable.
 */
#include "tests/Support/FakeChatCompletions.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace brintovale::test {

namespace {

FakeHttpResponse errorObject(int status, const QString &message, const QString &type, const QJsonValue &code)
{
    // "param" is null in each error, and "code" takes a QJsonValue so that callers can send null
    // where there is no code.
    const QJsonObject error{{"message", message}, {"type", type}, {"param", QJsonValue()}, {"code", code}};
    return FakeHttpResponse::json(QJsonObject{{"error", error}}, status);
}

QByteArray compact(const QJsonObject &o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

// Only the key's first and last characters, as providers quote a rejected key.
QString maskedKey(const QString &key)
{
    // With eight characters or fewer, the first four and last four would reveal the whole key, so
    // nothing is shown. "abcdefghijkl" becomes "abcd****ijkl".
    return key.size() <= 8 ? QStringLiteral("****") : key.left(4) + QStringLiteral("****") + key.right(4);
}

} // namespace

FakeChatCompletions::FakeChatCompletions(QString apiKey) : m_apiKey(std::move(apiKey))
{
    m_server.setHandler([this](const FakeHttpRequest &r) -> std::optional<FakeHttpResponse> { return respond(r); });
}

// Wakes a request still waiting in respond(), so that it can finish. m_server is declared last and
// so destroyed first, while the mutex and condition variable that request uses still exist.
FakeChatCompletions::~FakeChatCompletions() { letAnswersGo(); }

void FakeChatCompletions::holdAnswers()
{
    std::lock_guard lock(m_mutex);
    m_held = true;
}

void FakeChatCompletions::letAnswersGo()
{
    {
        // The flag changes under the mutex so that a waiter cannot miss it between testing it and
        // going to sleep. The block ends before the notify, so woken threads find the mutex free.
        std::lock_guard lock(m_mutex);
        m_held = false;
    }
    m_letGo.notify_all();
}

QString FakeChatCompletions::baseUrl() const { return m_server.baseUrl() + QStringLiteral("/v1"); }

void FakeChatCompletions::setAnswer(const QString &text)
{
    std::lock_guard lock(m_mutex);
    // Read only after the wait in respond(), so text set while answers are held is what the held
    // requests receive.
    m_answer = text;
}

int FakeChatCompletions::completionRequests() const { return m_received; }

FakeHttpResponse FakeChatCompletions::respond(const FakeHttpRequest &request)
{
    if (request.path.endsWith("/chat/completions"))
        ++m_received; // counted as it comes, before an answer held back is sent
    else
        return errorObject(404, QStringLiteral("Unknown request URL: POST %1.").arg(QString::fromUtf8(request.path)),
                           QStringLiteral("invalid_request_error"), QStringLiteral("unknown_url"));
    if (request.method != "POST")
        return errorObject(405, QStringLiteral("Method not allowed."), QStringLiteral("invalid_request_error"),
                           QJsonValue());
    const QByteArray authorization = request.header("Authorization");
    // Without the "Bearer " prefix the key counts as absent, which gives a different 401 from a
    // wrong key.
    const QString key = authorization.startsWith("Bearer ") ? QString::fromUtf8(authorization.mid(7)) : QString();
    // Read once, so a change made while this request is in progress does not mix two behaviours in
    // one answer.
    const Behaviour behaviour = m_behaviour.load();
    if (key.isEmpty())
        return errorObject(401, QStringLiteral("You didn't provide an API key."), QStringLiteral("invalid_request_error"),
                           QJsonValue());
    if (key != m_apiKey || behaviour == Behaviour::keyRejected)
        return errorObject(401, QStringLiteral("Incorrect API key provided: %1.").arg(maskedKey(key)),
                           QStringLiteral("invalid_request_error"), QStringLiteral("invalid_api_key"));
    QJsonParseError parse{};
    const QJsonDocument doc = QJsonDocument::fromJson(request.body, &parse);
    const QJsonObject body = doc.object();
    // Valid JSON whose top level is an array parses without error, hence the second test.
    if (parse.error != QJsonParseError::NoError || !doc.isObject())
        return errorObject(400, QStringLiteral("We could not parse the JSON body of your request."),
                           QStringLiteral("invalid_request_error"), QJsonValue());
    if (!body.value(u"model").isString() || body.value(u"model").toString().isEmpty())
        return errorObject(400, QStringLiteral("you must provide a model parameter"),
                           QStringLiteral("invalid_request_error"), QJsonValue());
    const QJsonArray messages = body.value(u"messages").toArray();
    if (messages.isEmpty())
        return errorObject(400, QStringLiteral("Invalid 'messages': empty array."), QStringLiteral("invalid_request_error"),
                           QStringLiteral("empty_array"));
    // Content only has to be present; a null or an array passes.
    for (const QJsonValue &m : messages)
        if (!m.isObject() || !m.toObject().value(u"role").isString() || !m.toObject().contains(u"content"))
            return errorObject(400, QStringLiteral("Invalid 'messages': each message needs a role and content."),
                               QStringLiteral("invalid_request_error"), QJsonValue());
    const bool stream = body.value(u"stream").toBool();

    // Comes after the checks, so a badly formed request gets its 400 even when a rate limit or
    // server error is chosen. keyRejected has already returned above; cutOff and silent are dealt
    // with further down.
    switch (behaviour) {
    case Behaviour::answer:
    case Behaviour::keyRejected:
        break;
    case Behaviour::rateLimited:
        return errorObject(429, QStringLiteral("Rate limit reached for requests. Please try again in 20s."),
                           QStringLiteral("requests"), QStringLiteral("rate_limit_exceeded"));
    case Behaviour::serverError:
        return errorObject(500, QStringLiteral("The server had an error while processing your request. Sorry about that!"),
                           QStringLiteral("server_error"), QJsonValue());
    case Behaviour::malformed:
        // The streamed form breaks off inside the "choices" array but still ends with [DONE], so
        // the stream looks complete while its event cannot be parsed.
        if (stream)
            return FakeHttpResponse::sse({"data: {\"id\":\"chatcmpl-x\",\"object\":\"chat.completion.chunk\",\"choices\":[",
                                          "data: [DONE]"});
        return FakeHttpResponse::text(200, "<html><body>Bad gateway</body></html>", "text/html");
    case Behaviour::cutOff:
    case Behaviour::silent:
        break;
    case Behaviour::headersOnly: {
        FakeHttpResponse stalled;
        stalled.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
        // An empty chunk with a delay of 60000 ms: the headers go out and no body follows in that
        // time.
        stalled.chunks.push_back({60000, {}});
        return stalled;
    }
    }
    // Placed before the wait, so holdAnswers() has no effect on this behaviour.
    if (behaviour == Behaviour::silent)
        return FakeHttpResponse::hangForever();

    QString answer;
    {
        std::unique_lock lock(m_mutex);
        // Blocks this request while answers are held; the condition is tested again on each
        // wake-up. The text is copied under the same lock, so a later setAnswer() cannot change an
        // answer being built.
        m_letGo.wait(lock, [this] { return !m_held; });
        answer = m_answer;
    }
    const QString id = QStringLiteral("chatcmpl-stand-in");
    const qint64 created = QDateTime::currentSecsSinceEpoch();
    const QString model = body.value(u"model").toString();
    if (!stream) {
        const QJsonObject message{{"role", "assistant"}, {"content", answer}};
        const QJsonObject choice{{"index", 0}, {"message", message}, {"logprobs", QJsonValue()}, {"finish_reason", "stop"}};
        // The prompt count is a fixed 20 and the completion count is the answer's length in
        // QString characters, not real tokens: "OK" gives 2 and a total of 22.
        const QJsonObject usage{{"prompt_tokens", 20}, {"completion_tokens", answer.size()},
                                {"total_tokens", 20 + answer.size()}};
        const QByteArray whole = compact(QJsonObject{{"id", id}, {"object", "chat.completion"}, {"created", created},
                                                     {"model", model}, {"choices", QJsonArray{choice}}, {"usage", usage}});
        if (behaviour != Behaviour::cutOff)
            return FakeHttpResponse::json(whole);
        // Half the object, then the connection drops before the transfer's end.
        FakeHttpResponse cut;
        cut.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
        // Half the bytes of a JSON object cannot parse, so a client that ignores the dropped
        // connection still fails on the body.
        cut.chunks.push_back({0, whole.left(whole.size() / 2)});
        cut.closeMidStream = true;
        return cut;
    }
    // A QByteArray, not the concatenation's builder, which would keep a reference to
    // the serialised object past the return.
    auto chunk = [&](const QJsonObject &delta, const QJsonValue &finish) -> QByteArray {
        // finish_reason stays null until the last chunk, which carries "stop".
        const QJsonObject choice{{"index", 0}, {"delta", delta}, {"logprobs", QJsonValue()}, {"finish_reason", finish}};
        return "data: " + compact(QJsonObject{{"id", id}, {"object", "chat.completion.chunk"}, {"created", created},
                                              {"model", model}, {"choices", QJsonArray{choice}}});
    };
    // The role comes first with empty content, then slices of four: "Hello world" is sent as
    // "Hell", "o wo" and "rld". An empty answer adds no content chunk.
    QList<QByteArray> events{chunk(QJsonObject{{"role", "assistant"}, {"content", ""}}, QJsonValue())};
    // A few characters a chunk, as tokens arrive.
    for (qsizetype i = 0; i < answer.size(); i += 4)
        events << chunk(QJsonObject{{"content", answer.mid(i, 4)}}, QJsonValue());
    // Two events are kept, the role and the first slice. An answer of four characters or fewer
    // therefore arrives in full, and only the missing finish_reason and [DONE] show that it was
    // cut.
    if (behaviour == Behaviour::cutOff) {
        // The first content, then the connection drops: neither the last chunk nor [DONE].
        FakeHttpResponse cut = FakeHttpResponse::sse(events.mid(0, 2));
        cut.closeMidStream = true;
        return cut;
    }
    // The closing chunk has an empty delta. [DONE] is plain text rather than JSON, so it does not
    // go through chunk().
    events << chunk(QJsonObject{}, QStringLiteral("stop")) << "data: [DONE]";
    return FakeHttpResponse::sse(events);
}

} // namespace brintovale::test
