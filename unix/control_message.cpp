/*
 * Walks received control data by offsets alone. Each header is copied out with memcpy rather than
 * read through a possibly misaligned cmsghdr pointer, its data is clipped to what arrived, and the
 * offset moves on by the padded claimed length. Destination lookup walks from the start, while
 * descriptor closing carries on a walk from wherever its caller left it.
 */
#include "unix/control_message.h"

#include <netinet/in.h>
#include <string.h>
#include <unistd.h>

#include "platform/bsd_socket.h"  // IP_ORIGDSTADDR, a stand-in where the system has none

namespace {

// Where each header's data starts, and how far a header of n bytes reaches
// once padded; CMSG_ALIGN itself is not public everywhere.
const size_t kHeaderLength = CMSG_LEN(0);

// Where a header is 16 bytes and alignment is 8, padded(20) is 40 - 16 = 24, the distance from one
// header to the next.
size_t padded(size_t n) { return CMSG_SPACE(n) - CMSG_SPACE(0); }

}  // namespace

void ovrel_control_walk_begin(const struct msghdr* msg, struct ovrel_control_walk* walk) {
    walk->control = static_cast<const char*>(msg->msg_control);
    walk->length = walk->control == nullptr ? 0 : msg->msg_controllen;
    walk->offset = 0;
}

bool ovrel_control_walk_next(struct ovrel_control_walk* walk,
                             struct ovrel_control_message* message) {
    const size_t room = walk->length - walk->offset;
    if (room < kHeaderLength) {
        return false;
    }
    const char* start = walk->control + walk->offset;
    struct cmsghdr header;
    memcpy(&header, start, sizeof(header));
    const size_t claimed = header.cmsg_len;
    if (claimed < kHeaderLength) {
        // The offset goes to the end so every later call also returns false.
        walk->offset = walk->length;
        return false;
    }
    const size_t arrived = claimed < room ? claimed : room;
    message->level = header.cmsg_level;
    message->type = header.cmsg_type;
    message->data = reinterpret_cast<const unsigned char*>(start + kHeaderLength);
    message->dataLength = arrived - kHeaderLength;
    message->whole = claimed <= room;
    // A header that reaches the end leaves no room for another.
    const size_t step = claimed < room ? padded(claimed) : room;
    // Example: with 40 bytes, a header claiming 20 at offset 0 steps to 24. A header there
    // claiming 30 has only 16 bytes of room, so it arrives with no data, is not whole, and ends
    // the walk.
    walk->offset = step < room ? walk->offset + step : walk->length;
    return true;
}

bool ovrel_control_find_destination(const struct msghdr* msg, struct sockaddr_storage* dst) {
    struct ovrel_control_walk walk;
    ovrel_control_walk_begin(msg, &walk);
    struct ovrel_control_message message;
    while (ovrel_control_walk_next(&walk, &message)) {
        if (!message.whole) {
            return false;
        }
        if (message.level == IPPROTO_IP && message.type == IP_ORIGDSTADDR) {
            if (message.dataLength < sizeof(struct sockaddr_in)) {
                return false;
            }
            memset(dst, 0, sizeof(*dst));
            memcpy(dst, message.data, sizeof(struct sockaddr_in));
            // Only the bytes of a sockaddr_in enter the zeroed storage, and the result also needs
            // their family to be AF_INET.
            return dst->ss_family == AF_INET;
        }
    }
    return false;
}

void ovrel_control_close_descriptors(struct ovrel_control_walk* walk) {
    struct ovrel_control_message message;
    while (ovrel_control_walk_next(walk, &message)) {
        if (message.level != SOL_SOCKET || message.type != SCM_RIGHTS) {
            continue;
        }
        for (size_t at = 0; at + sizeof(int) <= message.dataLength; at += sizeof(int)) {
            int received;
            memcpy(&received, message.data + at, sizeof(received));
            close(received);
        }
    }
}
