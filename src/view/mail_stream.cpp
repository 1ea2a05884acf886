/*
 * Gives GMime a read-only stream type whose reads are served from one large buffered block of an
 * open file. mail_stream_new makes the block and the first stream; GMime then calls the methods
 * through the class table, and substreams come out of make with the same block and their own
 * bounds. Each stream keeps its own position, an absolute file offset, so reads on several streams
 * may interleave, though streams far apart make each other refill the block. Nothing here locks
 * the block or its count, so streams that share one belong on one thread.
 */
#include "view/mail_stream.h"

#include <cerrno>
#include <cstring>

#include "platform/bulk.h"

namespace {

// One block, shared by a stream and its substreams. GMime's parser reads a
// few KiB at a time; the file is read this much at once.
constexpr size_t BLOCK = 256 * 1024;

struct shared_block {
    // Starts at 1 for the creator: make raises it to 2 in mail_stream_new, which then drops its
    // own, leaving 1 for the stream.
    int refs = 1;
    int fd = -1;
    int64_t at = 0;  // file offset of data[0]
    size_t len = 0;
    // Stays set once a read fails, even if later reads succeed, so it can be asked after a whole
    // parse.
    bool failed = false;
    int err = 0;
    char data[BLOCK];
};

}  // namespace

extern "C" {

struct MailStream {
    // Must stay first: the casts between GMimeStream and MailStream rely on both starting at the
    // same address.
    GMimeStream parent;
    shared_block* block;
};

struct MailStreamClass {
    GMimeStreamClass parent_class;
};

}  // extern "C"

namespace {

GType mail_stream_get_type();
#define MAIL_STREAM(obj) (reinterpret_cast<MailStream*>(obj))

void mail_stream_class_init(MailStreamClass* klass);
void mail_stream_init(MailStream* stream) { stream->block = nullptr; }

gpointer mail_stream_parent_class = nullptr;

void mail_stream_class_intern_init(gpointer klass, gpointer)
{
    mail_stream_parent_class = g_type_class_peek_parent(klass);
    mail_stream_class_init(static_cast<MailStreamClass*>(klass));
}

void mail_stream_instance_init(GTypeInstance* instance, gpointer)
{
    mail_stream_init(reinterpret_cast<MailStream*>(instance));
}

GType mail_stream_get_type()
{
    static GType type = 0;
    if (type == 0) {
        GTypeInfo info{};
        info.class_size = sizeof(MailStreamClass);
        info.class_init = mail_stream_class_intern_init;
        info.instance_size = sizeof(MailStream);
        info.instance_init = mail_stream_instance_init;
        type = g_type_register_static(GMIME_TYPE_STREAM, "MdmailMailStream", &info,
                                      static_cast<GTypeFlags>(0));
    }
    return type;
}

void finalize(GObject* object)
{
    MailStream* s = MAIL_STREAM(object);
    // The last stream to go frees the block; the descriptor is left open, being the caller's.
    if (s->block != nullptr && --s->block->refs == 0)
        delete s->block;
    s->block = nullptr;
    G_OBJECT_CLASS(mail_stream_parent_class)->finalize(object);
}

ssize_t stream_read(GMimeStream* stream, char* buf, size_t len)
{
    shared_block* b = MAIL_STREAM(stream)->block;
    if (stream->bound_end != -1) {
        if (stream->position >= stream->bound_end)
            return 0;
        int64_t left = stream->bound_end - stream->position;
        if (static_cast<int64_t>(len) > left)
            len = static_cast<size_t>(left);
    }
    int64_t pos = stream->position;
    // A block read at 1000 with 262144 bytes serves positions 1000 to 263143; 263144, or anything
    // before 1000, refills it starting exactly at that position.
    if (pos < b->at || pos >= b->at + static_cast<int64_t>(b->len)) {
        int64_t got = fd_read_block(b->fd, pos, b->data, BLOCK);
        if (got < 0) {
            b->failed = true;
            b->err = errno;
            // Empties the window, so the next read goes to the file instead of trusting a buffer
            // the failed read may have touched.
            b->len = 0;
            return -1;
        }
        b->at = pos;
        b->len = static_cast<size_t>(got);
        if (got == 0)
            return 0;
    }
    size_t off = static_cast<size_t>(pos - b->at);
    // A read stops at the block's end: with 10 bytes left there and 100 asked for, it returns 10,
    // and the next call refills.
    size_t n = b->len - off;
    if (n > len)
        n = len;
    std::memcpy(buf, b->data + off, n);
    stream->position += static_cast<int64_t>(n);
    return static_cast<ssize_t>(n);
}

ssize_t stream_write(GMimeStream*, const char*, size_t)
{
    errno = EBADF;
    return -1;
}

int stream_flush(GMimeStream*) { return 0; }
int stream_close(GMimeStream*) { return 0; }

gboolean stream_eos(GMimeStream* stream)
{
    // Goes by the bound alone: in a file shorter than bound_end, the end shows only as a read of
    // 0.
    return stream->bound_end != -1 && stream->position >= stream->bound_end;
}

int stream_reset(GMimeStream* stream)
{
    stream->position = stream->bound_start;
    return 0;
}

gint64 stream_seek(GMimeStream* stream, gint64 offset, GMimeSeekWhence whence)
{
    gint64 real = offset;
    if (whence == GMIME_STREAM_SEEK_CUR)
        real = stream->position + offset;
    else if (whence == GMIME_STREAM_SEEK_END) {
        if (stream->bound_end == -1)
            return -1;
        real = stream->bound_end + offset;
    }
    // Checked before the position moves, so a refused seek changes nothing. With bounds 100 and
    // 200, -30 from the end gives 170, 200 itself is allowed, and 50 is refused.
    if (real < stream->bound_start || (stream->bound_end != -1 && real > stream->bound_end))
        return -1;
    stream->position = real;
    return real;
}

gint64 stream_tell(GMimeStream* stream) { return stream->position; }

gint64 stream_length(GMimeStream* stream)
{
    if (stream->bound_end == -1)
        return -1;
    return stream->bound_end - stream->bound_start;
}

GMimeStream* make(shared_block* block, gint64 start, gint64 end)
{
    auto* s = static_cast<MailStream*>(g_object_new(mail_stream_get_type(), nullptr));
    s->block = block;
    block->refs++;
    g_mime_stream_construct(GMIME_STREAM(s), start, end);
    return GMIME_STREAM(s);
}

GMimeStream* stream_substream(GMimeStream* stream, gint64 start, gint64 end)
{
    // start and end are file offsets, not counted from the parent's start, and are not clipped to
    // its bounds.
    return make(MAIL_STREAM(stream)->block, start, end);
}

void mail_stream_class_init(MailStreamClass* klass)
{
    GObjectClass* object_class = G_OBJECT_CLASS(klass);
    GMimeStreamClass* stream_class = GMIME_STREAM_CLASS(klass);
    object_class->finalize = finalize;
    stream_class->read = stream_read;
    stream_class->write = stream_write;
    stream_class->flush = stream_flush;
    stream_class->close = stream_close;
    stream_class->eos = stream_eos;
    stream_class->reset = stream_reset;
    stream_class->seek = stream_seek;
    stream_class->tell = stream_tell;
    stream_class->length = stream_length;
    stream_class->substream = stream_substream;
}

}  // namespace

GMimeStream* mail_stream_new(int fd, int64_t start, int64_t end)
{
    auto* block = new shared_block;
    block->fd = fd;
    GMimeStream* s = make(block, start, end);
    block->refs--;  // make counted the stream's own
    return s;
}

bool mail_stream_failed(GMimeStream* stream, int& err)
{
    // The block is shared, so a failure in any substream shows here too.
    shared_block* b = MAIL_STREAM(stream)->block;
    err = b->err;
    return b->failed;
}
