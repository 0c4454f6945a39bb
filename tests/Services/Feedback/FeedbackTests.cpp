// The feedback transport against a loopback server, and the contact models'
// rules: what can be sent, the submission id's reuse and the score.
#include "Platform/Http/HttpError.h"
#include "Services/Feedback/ContactFeedbackModel.h"
#include "Services/Feedback/FeedbackTransport.h"
#include "tests/Support/FakeHttpServer.h"
#include "tests/Support/TestSupport.h"

#include <QCoro/QCoroTimer>
#include <QJsonDocument>
#include <gtest/gtest.h>

using namespace brintovale;
using namespace brintovale::test;

namespace {

const QByteArray receiptUUID = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

// Builds an answer that the transport accepts unless an argument is changed. The extra member
// shows that unknown members are ignored.
QByteArray confirming(const QByteArray &receipt = receiptUUID, const QByteArray &mode = "remote")
{
    return "{\"ok\":true,\"receipt\":\"" + receipt + "\",\"mode\":\"" + mode + "\",\"extra\":1}";
}

// Names how a submit ended: a usable receipt, an answer that doesn't confirm, an answer of the
// wrong shape, or an HttpError.
enum class Outcome { receipt, unconfirmed, decoding, network };

// Runs one submit to completion and classifies how it ended.
Outcome submitOnce(FeedbackTransport &transport, const FeedbackSubmission &s, FeedbackReceipt *receipt = nullptr)
{
    std::optional<Outcome> outcome;
    // The closure needs a name because the coroutine reaches its captures through it, so it has to
    // live as long as the coroutine runs.
    auto run = [&]() -> QCoro::Task<> {
        try {
            auto sending = transport.submit(s);
            const FeedbackReceipt r = co_await std::move(sending);
            if (receipt)
                *receipt = r;
            outcome = Outcome::receipt;
        } catch (const FeedbackTransportError &) {
            outcome = Outcome::unconfirmed;
        } catch (const FeedbackDecodingError &) {
            outcome = Outcome::decoding;
        } catch (const HttpError &) {
            outcome = Outcome::network;
        }
    };
    auto task = run();
    // Waits up to 30 s, well beyond the short time-out that the silent-server test sets.
    EXPECT_TRUE(waitUntil([&] { return outcome.has_value(); }, 30000));
    return outcome.value_or(Outcome::network);
}

// The contact is left empty on purpose: the loopback test checks that it is sent all the same.
FeedbackSubmission sample()
{
    return {ContactFeedbackModel::appSource, QStringLiteral("zh"), QStringLiteral("issue"), QStringLiteral("词"),
            QString(), QStringLiteral("A1B2C3D4-0000-4000-8000-000000000001")};
}

// A transport that records what it was given and answers from a script.
class ScriptedTransport : public FeedbackTransport {
public:
    // Filled before the hold and before any failure, so its size counts attempts and not confirmed
    // sends.
    QList<FeedbackSubmission> sent;
    bool confirm = true;
    bool hold = false;
    bool released = false;
    QCoro::Task<FeedbackReceipt> submit(FeedbackSubmission s) override
    {
        sent.append(s);
        // Looks at released every 5 ms, which keeps the send open for as long as a test needs to
        // examine the model.
        if (hold)
            while (!released)
                co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        // Read after the hold, so a test may still change the answer while the send is waiting.
        if (!confirm)
            throw FeedbackTransportError();
        co_return FeedbackReceipt{true, QString::fromLatin1(receiptUUID), QStringLiteral("remote")};
    }
};

// Sets done only when the task returns normally. A task that throws leaves it false and shows up
// as a failed wait after 10 s.
void run(QCoro::Task<> task)
{
    bool done = false;
    auto wrapper = [&]() -> QCoro::Task<> {
        co_await std::move(task);
        done = true;
    };
    auto t = wrapper();
    EXPECT_TRUE(waitUntil([&] { return done; }, 10000));
}

} // namespace

TEST(FeedbackTransport, ReceiptRulesAgainstALoopbackServer)
{
    FakeHttpServer server;
    BackendFeedbackTransport transport(QUrl(server.url(BackendFeedbackTransport::functionPath)));
    struct Case {
        int status;
        QByteArray body;
        Outcome expected;
    };
    // The rows separate shape from content. A missing body or a member of the wrong type, such as
    // receipt 42 or ok "true", is a decoding failure. Well-formed members with the wrong values
    // are unconfirmed: ok false, an empty or non-UUID receipt, or a mode other than exactly
    // "remote", capital letters included. The UUID itself may be in lower case. Status counts too:
    // 201 is as good as 200, while 500 is unconfirmed even with a perfect body.
    const QList<Case> cases{
        {200, confirming(), Outcome::receipt},
        {201, confirming(), Outcome::receipt},
        {200, confirming(receiptUUID.toLower()), Outcome::receipt},
        {204, "", Outcome::decoding},
        {200, confirming(receiptUUID, "Remote"), Outcome::unconfirmed},
        {200, confirming(receiptUUID, "local"), Outcome::unconfirmed},
        {200, "{\"ok\":false,\"receipt\":\"" + receiptUUID + "\",\"mode\":\"remote\"}", Outcome::unconfirmed},
        {200, confirming(""), Outcome::unconfirmed},
        {200, confirming("1234567890"), Outcome::unconfirmed},
        {200, "{\"ok\":true,\"receipt\":42,\"mode\":\"remote\"}", Outcome::decoding},
        {200, "{\"ok\":\"true\",\"receipt\":\"" + receiptUUID + "\",\"mode\":\"remote\"}", Outcome::decoding},
        {500, confirming(), Outcome::unconfirmed},
    };
    for (const Case &c : cases) {
        // One answer is queued for one submit, which keeps each answer paired with its own row.
        server.enqueue(FakeHttpResponse::json(c.body, c.status));
        FeedbackReceipt receipt;
        EXPECT_EQ(submitOnce(transport, sample(), &receipt), c.expected) << c.status << " " << c.body.constData();
        if (c.expected == Outcome::receipt) {
            EXPECT_EQ(receipt.mode, QStringLiteral("remote"));
        }
    }
    // Every request is the same POST: JSON, no credentials, all eight members.
    ASSERT_EQ(server.requestCount(), int(cases.size()));
    const FakeHttpRequest first = server.requests().front();
    EXPECT_EQ(first.method, "POST");
    EXPECT_EQ(first.path, "/functions/v1/feedback");
    EXPECT_EQ(first.header("Content-Type"), "application/json");
    EXPECT_FALSE(first.hasHeader("Authorization"));
    EXPECT_FALSE(first.hasHeader("apikey"));
    const QJsonObject body = first.json();
    // The six values from sample() plus productKey and kind make eight.
    EXPECT_EQ(body.size(), 8);
    EXPECT_EQ(body.value("productKey").toString(), QStringLiteral("brintovale"));
    EXPECT_EQ(body.value("kind").toString(), QStringLiteral("message"));
    EXPECT_EQ(body.value("contact").toString(), QString()) << "an empty contact is still sent";
    // toString() gives an empty string for a missing member too, so only this check proves that
    // contact is present.
    EXPECT_TRUE(body.value("contact").isString());
    // Reading the body back gives the submission that was sent, so writing and parsing agree on
    // every field compared.
    EXPECT_EQ(FeedbackSubmission::fromJson(body), sample());
}

TEST(FeedbackTransport, SilenceEndsInATimeOutAndNoServerInANetworkError)
{
    FakeHttpServer server;
    server.enqueue(FakeHttpResponse::hangForever());
    // The short time-out makes the transport give up by itself, long before submitOnce would.
    BackendFeedbackTransport quiet(QUrl(server.url(BackendFeedbackTransport::functionPath)), 1.0);
    EXPECT_EQ(submitOnce(quiet, sample()), Outcome::network);
    // Port 1 on the loopback address is expected to have no listener, so the connection itself
    // fails. Both cases end as the same HttpError type.
    BackendFeedbackTransport nowhere(QUrl(QStringLiteral("http://127.0.0.1:1/functions/v1/feedback")));
    EXPECT_EQ(submitOnce(nowhere, sample()), Outcome::network);
}

TEST(ContactFeedbackModel, WhatCanBeSent)
{
    auto transport = std::make_shared<ScriptedTransport>();
    ContactFeedbackModel model(transport);
    struct Case {
        QString message;
        QString contact;
        bool canSend;
    };
    const QString letters200(200, QLatin1Char('a'));
    // The message is trimmed before it is counted: two spaces, 2000 characters and a newline pass,
    // while 2001 characters fail. Bytes don't matter either, as each of these characters takes
    // three in UTF-8. The contact is counted as typed, so 200 letters pass and the same letters
    // with a trailing space, 201, fail. A NUL character bars sending from either field.
    const QList<Case> cases{
        {QStringLiteral(" \n\t "), {}, false},
        {QStringLiteral("\n word \n"), {}, true},
        {QString(2000, QChar(0x4E00)), {}, true},
        {QStringLiteral("  ") + QString(2000, QChar(0x4E00)) + QStringLiteral("\n"), {}, true},
        {QString(2001, QChar(0x4E00)), {}, false},
        // Scalars, not UTF-16 units: 2000 emoji fit.
        {QString::fromUcs4(std::u32string(2000, U'😀').c_str(), 2000), {}, true},
        {QStringLiteral("ok"), letters200, true},
        {QStringLiteral("ok"), letters200 + QLatin1Char(' '), false},
        {QStringLiteral("o") + QChar(0) + QStringLiteral("k"), {}, false},
        {QStringLiteral("ok"), QStringLiteral("a") + QChar(0), false},
    };
    for (const Case &c : cases) {
        // Both fields are set for every row, so nothing carries over from the row before in the
        // shared model.
        model.setMessage(c.message);
        model.setContact(c.contact);
        EXPECT_EQ(model.canSend(), c.canSend) << c.message.left(8).toStdString() << "/" << c.contact.size();
    }
    ContactFeedbackModel unconfigured(nullptr);
    unconfigured.setMessage(QStringLiteral("ok"));
    EXPECT_FALSE(unconfigured.canSend()) << "no backend configured";
}

TEST(ContactFeedbackModel, SubmissionIdIsReusedExactlyForUnchangedContent)
{
    auto transport = std::make_shared<ScriptedTransport>();
    transport->confirm = false;
    ContactFeedbackModel model(transport);
    model.setMessage(QStringLiteral("  打不开  "));
    model.setContact(QStringLiteral(" me@example.org "));
    // Any send fails for now, which leaves the model free to retry. The language "en-US" goes out
    // as locale "zh", as checked below.
    run(model.submit(QStringLiteral("en-US")));
    ASSERT_EQ(transport->sent.size(), 1);
    EXPECT_TRUE(model.failed());
    EXPECT_FALSE(model.isSending());
    const FeedbackSubmission first = transport->sent[0];
    // Both fields are trimmed on the way out, although the model was given text with spaces around
    // it.
    EXPECT_EQ(first.message, QStringLiteral("打不开"));
    EXPECT_EQ(first.contact, QStringLiteral("me@example.org"));
    EXPECT_EQ(first.locale, QStringLiteral("zh"));
    EXPECT_EQ(first.source, QStringLiteral("macos-app"));
    EXPECT_EQ(first.submissionId, first.submissionId.toUpper());

    // Since "en-US" already became "zh", this call has the same locale, category, message and
    // contact, and so keeps the identifier.
    run(model.submit(QStringLiteral("zh")));
    EXPECT_EQ(transport->sent[1].submissionId, first.submissionId) << "a retry of the same content";
    run(model.submit(QStringLiteral("en")));
    EXPECT_NE(transport->sent[2].submissionId, first.submissionId) << "another language is another submission";
    EXPECT_EQ(transport->sent[2].locale, QStringLiteral("en"));
    const QString englishID = transport->sent[2].submissionId;

    transport->confirm = true;
    // The category is part of the content too, so this fourth send gets a new identifier even
    // though the one before it failed.
    model.setCategory(QStringLiteral("idea"));
    run(model.submit(QStringLiteral("en")));
    EXPECT_NE(transport->sent[3].submissionId, englishID);
    EXPECT_EQ(model.receipt(), QString::fromLatin1(receiptUUID));
    EXPECT_FALSE(model.canSend()) << "confirmed until the receipt is cleared";
    // submit refuses by itself when canSend is false: the count stays at 4.
    run(model.submit(QStringLiteral("en")));
    EXPECT_EQ(transport->sent.size(), 4);
    // An edit undone before sending again reuses the confirmed id.
    model.setMessage(QStringLiteral("打不开了"));
    model.setMessage(QStringLiteral("  打不开  "));
    // Needed because the receipt still blocks sending. It drops the delivery state but not the
    // remembered identifier, which the next send uses again.
    model.clearDeliveryState();
    run(model.submit(QStringLiteral("en")));
    EXPECT_EQ(transport->sent[4].submissionId, transport->sent[3].submissionId);

    int changes = 0;
    QObject::connect(&model, &ContactFeedbackModel::categoryChanged, [&] { ++changes; });
    // The category has been "idea" since the fourth send, so this sets nothing new and emits no
    // signal. Only "other" does, hence 1.
    model.setCategory(QStringLiteral("idea"));
    model.setCategory(QStringLiteral("other"));
    EXPECT_EQ(changes, 1);
}

TEST(ContactFeedbackModel, OneSendAtATime)
{
    auto transport = std::make_shared<ScriptedTransport>();
    transport->hold = true;
    ContactFeedbackModel model(transport);
    model.setMessage(QStringLiteral("hi"));
    // A QCoro task starts running when it is called, so the send has reached the transport's hold
    // loop by the time the next line looks at it.
    auto first = model.submit(QStringLiteral("zh"));
    EXPECT_TRUE(model.isSending());
    EXPECT_FALSE(model.canSend());
    // Returns without reaching the transport, so the count stays at 1 while the first send is
    // open.
    run(model.submit(QStringLiteral("zh")));
    EXPECT_EQ(transport->sent.size(), 1);
    transport->released = true;
    EXPECT_TRUE(waitUntil([&] { return !model.isSending(); }));
    EXPECT_TRUE(model.receipt().has_value());
}

TEST(ContactNPSModel, ScoreRules)
{
    // Compares the text exactly, so the order of the members and the absence of spaces are part of
    // the format.
    EXPECT_EQ(ContactNPSModel::scoreMessage(10),
              QStringLiteral("{\"schema\":\"brintovale.nps.v1\",\"question\":\"recommend-to-friend-or-colleague\",\"score\":10}"));
    auto transport = std::make_shared<ScriptedTransport>();
    transport->confirm = false;
    ContactNPSModel nps(std::make_unique<ContactFeedbackModel>(transport));
    // 11 and -1 lie just outside the scale. They are refused before anything is sent, and no score
    // is stored.
    run(nps.submit(11, QStringLiteral("zh")));
    run(nps.submit(-1, QStringLiteral("zh")));
    EXPECT_TRUE(transport->sent.isEmpty());
    EXPECT_FALSE(nps.score());

    run(nps.submit(7, QStringLiteral("zh")));
    ASSERT_EQ(transport->sent.size(), 1);
    EXPECT_EQ(transport->sent[0].source, QStringLiteral("macos-nps"));
    EXPECT_EQ(transport->sent[0].category, QStringLiteral("other"));
    EXPECT_TRUE(nps.delivery().failed());
    // The first accepted score is kept even though its delivery failed, so 5 can't replace 7.
    run(nps.submit(5, QStringLiteral("zh")));
    EXPECT_EQ(transport->sent.size(), 1) << "only the chosen score can be sent again";
    transport->confirm = true;
    run(nps.submit(7, QStringLiteral("zh")));
    ASSERT_EQ(transport->sent.size(), 2);
    // The retry of 7 carries the same content, so the identifier rule of the feedback model
    // applies here as well.
    EXPECT_EQ(transport->sent[1].submissionId, transport->sent[0].submissionId);
    EXPECT_TRUE(nps.delivery().receipt().has_value());
    run(nps.submit(7, QStringLiteral("zh")));
    EXPECT_EQ(transport->sent.size(), 2) << "a confirmed score is final";

    // The score model owns its feedback model, and this one has no transport, so the score must
    // stay unset rather than be locked in without a way to send it.
    ContactNPSModel unconfigured(std::make_unique<ContactFeedbackModel>(nullptr));
    run(unconfigured.submit(7, QStringLiteral("zh")));
    EXPECT_FALSE(unconfigured.score()) << "no backend: the score is not taken";
}
