#pragma once
#include "tests/Support/FakeHttpServer.h"

#include <QString>
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace brintovale::test {

// A language-model provider speaking the chat-completions protocol as its public
// documentation describes it, for tests of what the application makes of its answers
// and failures. It serves POST <base>/chat/completions (any prefix, so the hosted
// providers' paths and a custom base URL all reach it): the key comes as
// "Authorization: Bearer <key>", the body is JSON with "model" and "messages". An
// answer is one "chat.completion" object or, when the body asks "stream": true,
// server-sent "chat.completion.chunk" events (a role delta, content deltas, a last
// chunk with finish_reason "stop") ended by "data: [DONE]". A failure is the
// documented error object {"error": {"message", "type", "param", "code"}} with its
// HTTP status. The behaviour chosen applies to every later request.
class FakeChatCompletions {
public:
    enum class Behaviour {
        answer,      // the answer text, streamed or whole
        keyRejected, // 401 invalid_api_key, as for a revoked key
        rateLimited, // 429 rate_limit_exceeded
        serverError, // 500 server_error
        malformed,   // 200 whose events (or body) are not the protocol's JSON
        cutOff,      // 200 whose stream (or body) breaks off: the connection drops
        silent,      // takes the request and never sends a byte
        headersOnly, // 200 with the event stream's headers, then nothing for 60 s
    };

    explicit FakeChatCompletions(QString apiKey = QStringLiteral("sk-test-0123456789"));

    QString apiKey() const { return m_apiKey; }
    // The base URL a client is configured with: "http://127.0.0.1:<port>/v1".
    QString baseUrl() const;
    void setBehaviour(Behaviour behaviour) { m_behaviour = behaviour; }
    void setAnswer(const QString &text);
    // A provider slow to answer: from holdAnswers() on, an answer is sent only once
    // letAnswersGo() is called (the requests are taken and counted meanwhile).
    void holdAnswers();
    void letAnswersGo();
    ~FakeChatCompletions();
    // Completion requests received so far (whatever was answered).
    int completionRequests() const;
    bool waitForCompletionRequests(int n, int timeoutMs) const { return m_server.waitForRequests(n, timeoutMs); }
    const FakeHttpServer &server() const { return m_server; }

private:
    FakeHttpResponse respond(const FakeHttpRequest &request);
    QString m_apiKey;
    std::atomic<Behaviour> m_behaviour{Behaviour::answer};
    mutable std::mutex m_mutex;
    QString m_answer = QStringLiteral("OK");
    std::condition_variable m_letGo;
    bool m_held = false;
    std::atomic<int> m_received{0};
    FakeHttpServer m_server;
};

} // namespace brintovale::test
