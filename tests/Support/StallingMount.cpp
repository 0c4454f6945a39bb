/*
 * Serves a small read-only file system from inside the test, in which chosen files answer late or
 * not at all. start() obtains a mounted FUSE device and gives it to one reader thread, whose
 * serve() loop decodes each request, then answers it, parks its id in m_heldRequests, or leaves it
 * to a sleeping thread. Answers go out through reply(), which writes them one at a time. The
 * reader walks m_nodes without a lock, so files must be settled before start(); only their look-up
 * delays can change afterwards.
 */
#include "tests/Support/StallingMount.h"
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <cerrno>
#include <dirent.h>
#include <cstring>
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brintovale::test {

namespace {
constexpr uint64_t kRootNode = 1;
// The device refuses a read into a buffer smaller than FUSE_MIN_READ_BUFFER, and one read delivers
// one whole request.
constexpr size_t kBufferSize = FUSE_MIN_READ_BUFFER + (1 << 17);
} // namespace

StallingMount::~StallingMount()
{
    // Held requests are answered first: the processes waiting on them let go of the mount.
    failHeld();
    // Set after failHeld(), because reply() sends nothing once this is true.
    m_stopping = true;
    if (!m_root.isEmpty() && ::umount2(QFile::encodeName(m_root).constData(), MNT_DETACH) != 0 && m_throughHelper)
        QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), QStringLiteral("-z"), m_root});
    // Closing the device ends the connection: every request still held fails at once.
    if (m_fd >= 0)
        ::close(m_fd);
    // The reader is the one thread that adds to m_delayed, so it has to end before that list is
    // walked.
    if (m_reader.joinable())
        m_reader.join();
    // A thread still asleep is waited for: a file with a 3 s delay can keep the destructor here
    // for up to 3 s. The delayed threads do not take this mutex, so joining them under it cannot
    // deadlock.
    const std::lock_guard lock(m_delayedMutex);
    for (std::thread &t : m_delayed)
        t.join();
}

void StallingMount::hold(uint64_t unique)
{
    // The id is stored before the count rises, so a test that sees held() reach 1 and then calls
    // failHeld() finds that request in the list. The count is a running total: failHeld() does not
    // lower it.
    const std::lock_guard lock(m_heldMutex);
    m_heldRequests.push_back(unique);
    ++m_held;
}

void StallingMount::failHeld()
{
    // The list is swapped out under the lock and answered after it, so the reader can go on
    // holding new requests while these replies are written. A second call does not answer the same
    // id twice.
    std::vector<uint64_t> held;
    {
        const std::lock_guard lock(m_heldMutex);
        held.swap(m_heldRequests);
    }
    for (const uint64_t unique : held)
        reply(unique, EIO);
}

void StallingMount::addFile(const QString &name, File file)
{
    const qint64 delay = file.lookupDelay.count();
    // The delay lives in a shared atomic because the reader loads it while a test may be changing
    // it, and because a bare atomic could not be moved when the vector grows.
    m_nodes.push_back({name, std::move(file), std::make_shared<std::atomic<qint64>>(delay)});
}

void StallingMount::setLookupDelay(const QString &name, std::chrono::milliseconds delay)
{
    for (const Node &node : m_nodes)
        if (node.name == name)
            node.delayMs->store(delay.count());
}

namespace {

// The kernel's FUSE device opened and mounted at root by a process allowed to (root),
// or -1 with why not.
int mountDirectly(const QString &root, QString *why)
{
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        *why = QStringLiteral("cannot open /dev/fuse: ") + QString::fromLocal8Bit(std::strerror(errno));
        return -1;
    }
    // The kernel wants the root's mode in octal, and 40000 is a directory. allow_other lets
    // processes of other users into the mount as well.
    const QByteArray options = QStringLiteral("fd=%1,rootmode=40000,user_id=%2,group_id=%3,allow_other")
                                   .arg(fd)
                                   .arg(::getuid())
                                   .arg(::getgid())
                                   .toLatin1();
    if (::mount("stalling", QFile::encodeName(root).constData(), "fuse.stalling", MS_NOSUID | MS_NODEV,
                options.constData())
        != 0) {
        *why = QStringLiteral("cannot mount a FUSE file system here: ") + QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

// The same through fusermount3, the set-user-ID helper that lets other users mount: it
// opens the device, mounts it and hands the device back over the socket named by
// _FUSE_COMMFD (a one-byte message carrying the descriptor).
int mountThroughHelper(const QString &root, QString *why)
{
    const QString helper = QStandardPaths::findExecutable(QStringLiteral("fusermount3"));
    if (helper.isEmpty()) {
        *why += QStringLiteral("; fusermount3 is not installed");
        return -1;
    }
    int sockets[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0)
        return -1;
    QProcess run;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("_FUSE_COMMFD"), QString::number(sockets[1]));
    run.setProcessEnvironment(env);
    // Both ends are close-on-exec, so other children do not inherit them. This runs in the child
    // between fork and exec and clears the flag on the helper's end alone, keeping the number in
    // _FUSE_COMMFD valid there.
    run.setChildProcessModifier([end = sockets[1]] { ::fcntl(end, F_SETFD, 0); });
    run.start(helper, {QStringLiteral("-o"), QStringLiteral("fsname=stalling,subtype=stalling"), QStringLiteral("--"), root});
    ::close(sockets[1]);
    int fd = -1;
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // This process has already closed its copy of the helper's end, so a helper that exits without
    // sending wakes the poll with a hang-up, recvmsg returns 0 and fd stays -1, without the full
    // 10 s wait.
    pollfd ready{sockets[0], POLLIN, 0};
    if (::poll(&ready, 1, 10000) > 0 && ::recvmsg(sockets[0], &message, 0) > 0)
        for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
                std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    ::close(sockets[0]);
    run.waitForFinished(10000);
    if (fd < 0)
        *why += QStringLiteral("; fusermount3 did not mount it: ") + QString::fromLocal8Bit(run.readAllStandardError()).trimmed();
    else
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

} // namespace

QString StallingMount::start(const QString &dir)
{
    const QString root = QDir(dir).filePath(QStringLiteral("stalling-mount"));
    if (!QDir().mkpath(root))
        return QStringLiteral("cannot create ") + root;
    QString why;
    // The direct attempt sets the reason and the helper appends its own, so a double failure
    // reports both.
    m_fd = mountDirectly(root, &why);
    if (m_fd < 0) {
        m_fd = mountThroughHelper(root, &why);
        m_throughHelper = m_fd >= 0;
    }
    if (m_fd < 0)
        return why;
    // Set only once mounted: the destructor takes a non-empty root as something to unmount.
    m_root = root;
    // The thread must run before the stat below, which blocks until serve() has answered it.
    m_reader = std::thread([this] { serve(); });
    // The kernel settles what the mount can do (parallel look-ups) with the first answer;
    // a look-up sent before that would hold the folder for the rest.
    struct stat st {};
    if (::stat(QFile::encodeName(root).constData(), &st) != 0)
        return QStringLiteral("the FUSE file system does not answer: ") + QString::fromLocal8Bit(std::strerror(errno));
    return {};
}

void StallingMount::reply(uint64_t unique, int error, const void *data, size_t size)
{
    // The destructor sets this before closing the descriptor, so a delayed thread that wakes later
    // drops its answer.
    if (m_stopping)
        return;
    // The kernel takes one whole reply per write and checks len against the bytes written, so
    // header and data are joined first. Errors travel negated: EIO goes out as -EIO, with no data
    // after the header.
    fuse_out_header header{};
    header.len = uint32_t(sizeof header + size);
    header.error = -error;
    header.unique = unique;
    QByteArray out(reinterpret_cast<const char *>(&header), sizeof header);
    if (size)
        out.append(static_cast<const char *>(data), qsizetype(size));
    const std::lock_guard lock(m_writeMutex);
    (void)::write(m_fd, out.constData(), size_t(out.size()));
}

void StallingMount::fillAttr(void *attrOut, uint64_t node) const
{
    auto *attr = static_cast<fuse_attr *>(attrOut);
    std::memset(attr, 0, sizeof *attr);
    attr->ino = node;
    attr->uid = ::getuid();
    attr->gid = ::getgid();
    attr->blksize = 4096;
    // A fixed time, so that repeated stats of a file agree.
    attr->mtime = attr->ctime = attr->atime = 1700000000;
    if (node == kRootNode) {
        attr->mode = S_IFDIR | 0755;
        attr->nlink = 2;
        return;
    }
    // The root has returned by now; its id 1 would wrap around in this subtraction.
    const File &file = m_nodes.at(node - 2).file;
    attr->mode = S_IFREG | 0644;
    attr->nlink = 1;
    attr->size = uint64_t(file.bytes.size());
    // Rounded up to 512-byte blocks: 1000 bytes give 1511 / 512 = 2.
    attr->blocks = (attr->size + 511) / 512;
}

void StallingMount::serve()
{
    // Each request overwrites the last, so work that outlives its turn in the loop copies the
    // values it needs and keeps no pointer into this buffer.
    std::vector<char> buffer(kBufferSize);
    while (!m_stopping) {
        // The timeout lets the loop notice m_stopping within about 100 ms when no request arrives.
        pollfd ready{m_fd, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0)
            continue;
        const ssize_t n = ::read(m_fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return; // ENODEV: unmounted
        }
        if (size_t(n) < sizeof(fuse_in_header))
            continue;
        const auto *in = reinterpret_cast<const fuse_in_header *>(buffer.data());
        const char *body = buffer.data() + sizeof(fuse_in_header);
        const uint64_t unique = in->unique;
        // Node 2 is index 0. The root and unknown ids leave this null.
        const Node *entry = in->nodeid >= 2 && in->nodeid - 2 < m_nodes.size() ? &m_nodes.at(in->nodeid - 2) : nullptr;
        const File *file = entry ? &entry->file : nullptr;
        // Replies a look-up of a file as it is set up: at once, after its delay as it is
        // now, or never.
        // Only this process's look-ups are counted: another process that stats our open
        // descriptors (through /proc) reaches the file too, but is not what a test measures.
        const bool ours = ::access(QByteArray("/proc/self/task/" + QByteArray::number(in->pid)).constData(), F_OK) == 0;
        const auto answerLookup = [this, unique, ours](const Node &n, std::function<void()> send) {
            // The header's pid is the calling thread's id, and /proc/self/task lists only this
            // process's threads. Counting comes first, so hung look-ups count too.
            if (ours)
                ++m_lookups;
            if (n.file.hangLookups)
                return hold(unique);
            // Read once per look-up: a later setLookupDelay() does not shorten or lengthen a wait
            // already begun.
            const std::chrono::milliseconds delay(n.delayMs->load());
            if (delay.count() == 0)
                return send();
            // The wait happens on its own thread so that the reader can keep serving other files.
            const std::lock_guard lock(m_delayedMutex);
            m_delayed.emplace_back([this, delay, send = std::move(send)] {
                std::this_thread::sleep_for(delay);
                send();
            });
        };
        switch (in->opcode) {
        case FUSE_INIT: {
            const auto *init = reinterpret_cast<const fuse_init_in *>(body);
            fuse_init_out out{};
            out.major = FUSE_KERNEL_VERSION;
            // The older side decides: a kernel offering minor 38 to headers that know 34 gets 34.
            out.minor = std::min<uint32_t>(init->minor, FUSE_KERNEL_MINOR_VERSION);
            out.max_readahead = 0;
            out.max_write = 4096;
            out.max_background = 16;
            out.congestion_threshold = 12;
            out.time_gran = 1;
            // Look-ups of different names run side by side, as on a network share: without
            // this the kernel lets one look-up at a time into the folder, and a hung one
            // would hold every other.
            out.flags = init->flags & FUSE_PARALLEL_DIROPS;
            reply(unique, 0, &out, sizeof out);
            break;
        }
        case FUSE_LOOKUP: {
            const QString name = QFile::decodeName(QByteArray(body));
            auto found = std::find_if(m_nodes.cbegin(), m_nodes.cend(), [&](const Node &node) { return node.name == name; });
            // Unknown names fail at once and are not counted as look-ups.
            if (in->nodeid != kRootNode || found == m_nodes.cend()) {
                reply(unique, ENOENT);
                break;
            }
            const uint64_t node = uint64_t(found - m_nodes.cbegin()) + 2;
            answerLookup(*found, [this, unique, node] {
                fuse_entry_out out{};
                out.nodeid = node;
                fillAttr(&out.attr, node); // no caching: every look-up reaches the mount
                reply(unique, 0, &out, sizeof out);
            });
            break;
        }
        case FUSE_GETATTR: {
            const uint64_t node = in->nodeid;
            const auto send = [this, unique, node] {
                fuse_attr_out out{};
                fillAttr(&out.attr, node);
                reply(unique, 0, &out, sizeof out);
            };
            // Attributes of a file wait, hang and count like a look-up by name; those of the root
            // are answered at once, so the stat in start() adds nothing to lookups().
            if (entry)
                answerLookup(*entry, send);
            else
                send();
            break;
        }
        case FUSE_OPEN:
        case FUSE_OPENDIR: {
            // No handle is given out: reads find their file by node id, which leaves release
            // nothing to free.
            fuse_open_out out{};
            out.open_flags = FOPEN_DIRECT_IO; // every read reaches the mount
            reply(unique, 0, &out, sizeof out);
            break;
        }
        case FUSE_READ: {
            const auto *read = reinterpret_cast<const fuse_read_in *>(body);
            if (!file) {
                reply(unique, EISDIR);
                break;
            }
            // The requested end decides, even beyond the file's end. With hangReadsFrom 8192, 4096
            // bytes at 4096 end at 8192 and are answered, while 8192 bytes at 4096 are held whole.
            if (file->hangReadsFrom >= 0 && qint64(read->offset + read->size) > file->hangReadsFrom) {
                hold(unique);
                break;
            }
            // Clamped to the file: for 10 bytes, a read at 8 gets 2 bytes and a read at 20 gets
            // none, which means end of file.
            const qint64 from = std::min<qint64>(qint64(read->offset), file->bytes.size());
            const qint64 size = std::min<qint64>(qint64(read->size), file->bytes.size() - from);
            if (file->readDelay.count() == 0) {
                reply(unique, 0, file->bytes.constData() + from, size_t(size));
                break;
            }
            const std::lock_guard lock(m_delayedMutex);
            // The file pointer stays valid because m_nodes does not change after start() and the
            // destructor joins this thread before the members go.
            m_delayed.emplace_back([this, unique, file, from, size] {
                std::this_thread::sleep_for(file->readDelay);
                reply(unique, 0, file->bytes.constData() + from, size_t(size));
            });
            break;
        }
        case FUSE_READDIR: {
            // The root's listing, answered at once: only what is done with a file
            // by name waits as that file is set up.
            const auto *read = reinterpret_cast<const fuse_read_in *>(body);
            if (in->nodeid != kRootNode) {
                reply(unique, ENOTDIR);
                break;
            }
            std::vector<char> out;
            // The offset is the index of the next file to list. Past the last one the reply is
            // empty, which ends the listing.
            for (size_t i = size_t(read->offset); i < m_nodes.size(); ++i) {
                const QByteArray name = QFile::encodeName(m_nodes[i].name);
                // Records are padded to 8 bytes: a 5-character name after the 24-byte head makes
                // 29, so 32. One that does not fit is left for the next request.
                const size_t length = FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + size_t(name.size()));
                if (out.size() + length > read->size)
                    break;
                const size_t at = out.size();
                out.resize(at + length, 0);
                auto *dirent = reinterpret_cast<fuse_dirent *>(out.data() + at);
                dirent->ino = uint64_t(i) + 2;
                // The kernel sends this back as the offset to resume from, so it names the entry
                // after this one.
                dirent->off = uint64_t(i) + 1;
                dirent->namelen = uint32_t(name.size());
                dirent->type = DT_REG;
                std::memcpy(dirent->name, name.constData(), size_t(name.size()));
            }
            reply(unique, 0, out.data(), out.size());
            break;
        }
        case FUSE_RELEASE:
        case FUSE_RELEASEDIR:
        case FUSE_FLUSH:
            reply(unique, 0);
            break;
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        // An interrupt withdraws nothing: a held request stays in m_heldRequests.
        case FUSE_INTERRUPT:
            break; // no reply is expected
        case FUSE_DESTROY:
            reply(unique, 0);
            return;
        // Writing, creating and other changes end up here.
        default:
            reply(unique, ENOSYS);
            break;
        }
    }
}

} // namespace brintovale::test
