#ifndef OVREL_UNIX_CONTROL_MESSAGE_H_
#define OVREL_UNIX_CONTROL_MESSAGE_H_

#include <stddef.h>
#include <sys/socket.h>

// The control data of a received message, walked header by header without
// trusting what the headers claim: a header is read only when it lies whole
// inside the bytes that arrived, its data only as far as they arrived, and a
// claimed length never enters pointer arithmetic (a wild one would wrap around
// the address space, one smaller than a header would keep some CMSG_NXTHDR on
// the same header forever). Every platform walks alike, whatever its own
// CMSG_NXTHDR checks.

struct ovrel_control_walk {
    const char* control;
    size_t length;  // the control bytes that arrived
    size_t offset;  // of the next header
};

struct ovrel_control_message {
    int level;
    int type;
    const unsigned char* data;
    size_t dataLength;  // the data bytes that arrived
    bool whole;         // all the header claims arrived; false for one cut short by a full buffer
};

void ovrel_control_walk_begin(const struct msghdr* msg, struct ovrel_control_walk* walk);
// The next header; false past the last, or at a header that claims less than itself.
bool ovrel_control_walk_next(struct ovrel_control_walk* walk,
                             struct ovrel_control_message* message);

// The datagram's destination from an IP_ORIGDSTADDR message holding a whole
// IPv4 socket address. A cut-short header before or at it ends the search:
// nothing behind it can be trusted to be read as an address.
bool ovrel_control_find_destination(const struct msghdr* msg, struct sockaddr_storage* dst);

// Closes every descriptor of the SCM_RIGHTS messages the walk has yet to
// visit: a received descriptor not handed to Java must not stay open.
void ovrel_control_close_descriptors(struct ovrel_control_walk* walk);

#endif
