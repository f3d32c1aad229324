/*
 * zml-peer: an independent Bluetooth host on a test air. It joins an air as
 * one more client of the emulated radio (its own BR/EDR controller), runs the
 * small test host built from the distribution's source package, and is
 * driven like the stack driver: one command a line on standard input or on
 * a local socket, one event a line out (a word, then key=value fields;
 * addresses 00:AA:01:01:00:42, bytes as hex).
 *
 *   zml-peer --air SOCKET [--control SOCKET]
 *   zml-peer --help
 */
#define _GNU_SOURCE /* accept4, struct ucred */
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include "emulator/bthost.h"

#define PEER_MAX_CLIENTS 4
#define PEER_MAX_LINE 1024
#define PEER_MAX_SERVERS 16
#define PEER_RX_MAX (5 + 65535) /* the longest H4 packet: an ACL header and 65535 bytes */

/* H4 packet types (Core v2.1, Vol 4, Part A, 2). */
#define H4_CMD 0x01
#define H4_ACL 0x02
#define H4_SCO 0x03
#define H4_EVT 0x04

static struct bthost *host;
static int air_fd = -1;
static int listen_fd = -1;
static int clients[PEER_MAX_CLIENTS];
static int num_clients;
static bool ready;
static char own_addr[18] = "-"; /* known once ready */
static bool quitting;

static uint8_t rx[PEER_RX_MAX + 8];
static size_t rx_len;

/* ------------------------------------------------------------------------ */
/* Event lines */

static void out_line(const char *line)
{
	char buf[8192];
	int n = snprintf(buf, sizeof(buf), "%s\n", line);
	if (n < 0)
		return;
	if ((size_t)n >= sizeof(buf))
		n = sizeof(buf) - 1;
	if (write(STDOUT_FILENO, buf, (size_t)n) < 0) {
		/* standard output gone: the clients still get the line */
	}
	for (int i = 0; i < num_clients;) {
		if (send(clients[i], buf, (size_t)n, MSG_NOSIGNAL) == n) {
			++i;
			continue;
		}
		close(clients[i]);
		clients[i] = clients[--num_clients];
	}
}

static void event(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void event(const char *fmt, ...)
{
	char line[8192];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(line, sizeof(line), fmt, ap);
	va_end(ap);
	out_line(line);
}

/* Lower-case hex of len bytes ("-" when empty) into out (2 * len + 2). */
static const char *hex_of(const uint8_t *p, size_t len, char *out, size_t room)
{
	static const char digits[] = "0123456789abcdef";
	size_t at = 0;
	if (len == 0 && room >= 2) {
		out[0] = '-';
		out[1] = '\0';
		return out;
	}
	for (size_t i = 0; i < len && at + 2 < room; ++i) {
		out[at++] = digits[p[i] >> 4];
		out[at++] = digits[p[i] & 0x0F];
	}
	out[at] = '\0';
	return out;
}

/* An address as HCI carries it (least significant byte first) in text. */
static void addr_text(const uint8_t *le, char out[18])
{
	snprintf(out, 18, "%02X:%02X:%02X:%02X:%02X:%02X", le[5], le[4], le[3], le[2], le[1], le[0]);
}

/* ------------------------------------------------------------------------ */
/* Argument readers: on a bad word they print the parse error. */

static const char *cur_verb = "";

static bool parse_fail(int arg, const char *why)
{
	event("error parse verb=%s arg=%d reason=%s", cur_verb, arg, why);
	return false;
}

static bool arg_number(char **w, int n, int i, unsigned long lo, unsigned long hi, unsigned long *out)
{
	if (i >= n)
		return parse_fail(i + 1, "missing");
	const char *s = w[i];
	if (*s == '\0' || *s == '-' || *s == '+' || strlen(s) > 12)
		return parse_fail(i + 1, "number");
	int base = (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && s[2] != '\0') ? 16 : 10;
	char *end = NULL;
	errno = 0;
	unsigned long long v = strtoull(s, &end, base);
	if (errno != 0 || end == s || *end != '\0')
		return parse_fail(i + 1, "number");
	if (v < lo || v > hi)
		return parse_fail(i + 1, "range");
	*out = (unsigned long)v;
	return true;
}

static int hexval(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

static bool arg_hex(char **w, int n, int i, uint8_t *out, size_t max, size_t *len)
{
	if (i >= n)
		return parse_fail(i + 1, "missing");
	const char *s = w[i];
	*len = 0;
	if (strcmp(s, "-") == 0)
		return true;
	while (*s) {
		if (*s == ':') {
			++s;
			continue;
		}
		int h = hexval(s[0]);
		int l = s[1] ? hexval(s[1]) : -1;
		if (h < 0 || l < 0)
			return parse_fail(i + 1, "hex");
		if (*len >= max)
			return parse_fail(i + 1, "too-long");
		out[(*len)++] = (uint8_t)(h << 4 | l);
		s += 2;
	}
	return true;
}

/* Text (most significant byte first) to HCI order. */
static bool arg_addr(char **w, int n, int i, uint8_t le[6])
{
	if (i >= n)
		return parse_fail(i + 1, "missing");
	const char *s = w[i];
	uint8_t msb[6];
	for (int b = 0; b < 6; ++b) {
		if (b > 0 && *s == ':')
			++s;
		int h = hexval(s[0]);
		int l = h >= 0 ? hexval(s[1]) : -1;
		if (h < 0 || l < 0)
			return parse_fail(i + 1, "address");
		msb[b] = (uint8_t)(h << 4 | l);
		s += 2;
	}
	if (*s != '\0')
		return parse_fail(i + 1, "address");
	for (int b = 0; b < 6; ++b)
		le[b] = msb[5 - b];
	return true;
}

/* ------------------------------------------------------------------------ */
/* Servers and their channels */

/* What a channel does with what it gets: servers echo or count, channels
 * the peer opened print only. */
enum serve_kind { SERVE_ECHO, SERVE_COUNT, SERVE_PRINT };

struct l2cap_server {
	uint16_t psm;
	enum serve_kind kind;
};

/* One channel a server took or a client opened: what the data hook needs. */
struct channel {
	bool used;
	uint16_t handle;
	uint16_t cid; /* where the peer sends (the remote's channel id) */
	uint16_t local; /* the peer's own channel id */
	uint16_t psm;
	uint8_t rfcomm; /* RFCOMM server channel, 0 for plain L2CAP */
	enum serve_kind kind;
	unsigned long total;
};

static struct l2cap_server servers[PEER_MAX_SERVERS];
static int num_servers;
static struct channel channels[64];
static bool rfcomm_psm_added;
static uint16_t next_scid = 0x0070;

/* Remote channel ids learnt from the L2CAP Connection Responses the peer
 * receives (Core v2.1, Vol 3, Part A, 4.3): (link, our id) -> the remote's id.
 * The host sends RFCOMM frames on its own channel id, which only a peer that
 * numbers channels as it does would take; the peer's own RFCOMM sender uses
 * the remote's id from here. */
struct cid_map {
	uint16_t handle, local, remote;
};
static struct cid_map cid_maps[64];
static int num_cid_maps;

static void note_remote_cid(uint16_t handle, uint16_t local, uint16_t remote)
{
	for (int i = 0; i < num_cid_maps; ++i) {
		if (cid_maps[i].handle == handle && cid_maps[i].local == local) {
			cid_maps[i].remote = remote;
			return;
		}
	}
	if (num_cid_maps < (int)(sizeof(cid_maps) / sizeof(cid_maps[0])))
		cid_maps[num_cid_maps++] = (struct cid_map){handle, local, remote};
}

static uint16_t remote_cid(uint16_t handle, uint16_t local)
{
	for (int i = 0; i < num_cid_maps; ++i)
		if (cid_maps[i].handle == handle && cid_maps[i].local == local)
			return cid_maps[i].remote;
	return local; /* a channel the host accepted: it took the remote's number */
}

/* Looks at a received ACL packet (H4 type first) for L2CAP Connection
 * Responses on the signalling channel. Every length is checked against what
 * the packet holds. */
static void snoop_acl(const uint8_t *p, size_t len)
{
	if (len < 9)
		return;
	const uint16_t handle = (uint16_t)((p[1] | p[2] << 8) & 0x0FFF);
	const unsigned pb = (p[2] >> 4) & 0x03;
	const size_t acl_len = (size_t)(p[3] | p[4] << 8);
	if (pb == 0x01 || acl_len + 5 != len)
		return; /* continuation fragments carry no frame start */
	const size_t l2_len = (size_t)(p[5] | p[6] << 8);
	const uint16_t cid = (uint16_t)(p[7] | p[8] << 8);
	if (cid != 0x0001 || l2_len + 4 > acl_len)
		return;
	size_t at = 9;
	const size_t end = 9 + l2_len;
	while (at + 4 <= end) {
		const uint8_t code = p[at];
		const size_t clen = (size_t)(p[at + 2] | p[at + 3] << 8);
		if (at + 4 + clen > end)
			return;
		const uint8_t *c = p + at + 4;
		if (code == 0x03 && clen >= 6) {
			const uint16_t dcid = (uint16_t)(c[0] | c[1] << 8);
			const uint16_t scid = (uint16_t)(c[2] | c[3] << 8);
			const uint16_t result = (uint16_t)(c[4] | c[5] << 8);
			if (result == 0)
				note_remote_cid(handle, scid, dcid);
		} else if (code == 0x09) {
			/* Echo Response (Core v2.1, Vol 3, Part A, 4.9): the host
			 * keeps no record of it, so it is printed here. */
			char hex[2 * 64 + 2];
			event("l2cap-echo-rsp handle=%u ident=%u data=%s", handle, p[at + 1],
			      clen ? hex_of(c, clen > 64 ? 64 : clen, hex, sizeof(hex)) : "-");
		} else if (code == 0x07 && clen >= 4) {
			/* Disconnection Response (4.7): dcid and scid. */
			event("l2cap-disconn-rsp handle=%u dcid=0x%04x scid=0x%04x", handle,
			      (unsigned)(c[0] | c[1] << 8), (unsigned)(c[2] | c[3] << 8));
		}
		at += 4 + clen;
	}
}

/* Prints the link events the host keeps to itself (Core v2.1, Vol 2, Part
 * E, 7.7): a link gone, authentication and encryption results, the end of
 * simple pairing, a new link key (never the key). p is a whole event packet,
 * H4 type first; every field is read inside its length. */
static void snoop_event(const uint8_t *p, size_t len)
{
	if (len < 3 || (size_t)p[2] + 3 != len)
		return;
	const uint8_t code = p[1];
	const uint8_t *e = p + 3;
	const size_t n = p[2];
	char a[18];
	switch (code) {
	case 0x05: /* Disconnection Complete: status, handle, reason */
		if (n >= 4)
			event("disconn handle=%u status=0x%02x reason=0x%02x", (e[1] | e[2] << 8) & 0x0FFF, e[0], e[3]);
		break;
	case 0x06: /* Authentication Complete: status, handle */
		if (n >= 3)
			event("auth-complete handle=%u status=0x%02x", (e[1] | e[2] << 8) & 0x0FFF, e[0]);
		break;
	case 0x08: /* Encryption Change: status, handle, enabled */
		if (n >= 4)
			event("encrypt-change handle=%u status=0x%02x enabled=%u", (e[1] | e[2] << 8) & 0x0FFF, e[0],
			      e[3]);
		break;
	case 0x18: /* Link Key Notification: address, key, key type */
		if (n >= 23) {
			addr_text(e, a);
			event("link-key bdaddr=%s type=0x%02x", a, e[22]);
		}
		break;
	case 0x36: /* Simple Pairing Complete: status, address */
		if (n >= 7) {
			addr_text(e + 1, a);
			event("pairing-complete bdaddr=%s status=0x%02x", a, e[0]);
		}
		break;
	case 0x16: /* PIN Code Request: address */
		if (n >= 6) {
			addr_text(e, a);
			event("pin-request bdaddr=%s", a);
		}
		break;
	case 0x33: /* User Confirmation Request: address, value (never shown) */
		if (n >= 6) {
			addr_text(e, a);
			event("confirm-request bdaddr=%s", a);
		}
		break;
	default:
		break;
	}
}

/* FCS of an RFCOMM UIH frame: over address and control (TS 07.10, 5.2.1.6;
 * the reversed CRC-8 of x^8 + x^2 + x + 1). */
static uint8_t uih_fcs(const uint8_t *p)
{
	uint8_t crc = 0xFF;
	for (int i = 0; i < 2; ++i) {
		crc ^= p[i];
		for (int b = 0; b < 8; ++b)
			crc = (crc & 1) ? (uint8_t)((crc >> 1) ^ 0xE0) : (uint8_t)(crc >> 1);
	}
	return (uint8_t)(0xFF - crc);
}

/* One UIH frame on the DLC of the server channel: the length indicator
 * counts the information field only (one byte up to 127, else two). */
static void rfcomm_send(uint16_t handle, uint16_t local_cid, uint8_t channel, bool initiator, const uint8_t *data,
			uint16_t len)
{
	uint8_t frame[4 + 1024 + 1];
	size_t at = 0;
	if (len > 1024)
		return;
	const uint8_t dlci = (uint8_t)(channel << 1);
	frame[at++] = (uint8_t)((dlci << 2) | ((initiator ? 1 : 0) << 1) | 0x01);
	frame[at++] = 0xEF; /* UIH, P/F 0 */
	if (len <= 127) {
		frame[at++] = (uint8_t)(len << 1 | 1);
	} else {
		frame[at++] = (uint8_t)(len << 1);
		frame[at++] = (uint8_t)(len >> 7);
	}
	memcpy(frame + at, data, len);
	at += len;
	frame[at] = uih_fcs(frame);
	++at;
	bthost_send_cid(host, handle, remote_cid(handle, local_cid), frame, (uint16_t)at);
}

static struct channel *new_channel(void)
{
	for (size_t i = 0; i < sizeof(channels) / sizeof(channels[0]); ++i) {
		if (!channels[i].used) {
			memset(&channels[i], 0, sizeof(channels[i]));
			channels[i].used = true;
			return &channels[i];
		}
	}
	return NULL;
}

static void channel_data(const void *data, uint16_t len, void *user_data)
{
	struct channel *ch = user_data;
	char hex[2 * 1024 + 2];
	const size_t shown = len > 1024 ? 1024 : len;
	ch->total += len;
	if (ch->rfcomm) {
		event("rfcomm-data handle=%u channel=%u len=%u bytes=%s", ch->handle, ch->rfcomm, len,
		      hex_of(data, shown, hex, sizeof(hex)));
		if (ch->kind == SERVE_ECHO)
			rfcomm_send(ch->handle, ch->cid, ch->rfcomm, false, data, len);
		return;
	}
	if (ch->kind == SERVE_COUNT) {
		event("count handle=%u cid=0x%04x psm=%u len=%u total=%lu", ch->handle, ch->cid, ch->psm, len,
		      ch->total);
		return;
	}
	event("data handle=%u cid=0x%04x psm=%u len=%u bytes=%s", ch->handle, ch->cid, ch->psm, len,
	      hex_of(data, shown, hex, sizeof(hex)));
	if (ch->kind == SERVE_ECHO)
		bthost_send_cid(host, ch->handle, ch->cid, data, len);
}

static void l2cap_server_connected(uint16_t handle, uint16_t cid, void *user_data)
{
	struct l2cap_server *srv = user_data;
	struct channel *ch = new_channel();
	event("l2cap-conn handle=%u psm=%u cid=0x%04x", handle, srv->psm, cid);
	if (!ch) {
		event("error verb=l2cap-server status=no-channel-slot");
		return;
	}
	ch->handle = handle;
	ch->cid = cid;
	ch->local = cid;
	ch->psm = srv->psm;
	ch->kind = srv->kind;
	/* The host takes the remote's channel id as its own, so data for this
	 * channel arrives on the same number. */
	bthost_add_cid_hook(host, handle, cid, channel_data, ch);
}

static void l2cap_server_disconnected(void *user_data)
{
	struct l2cap_server *srv = user_data;
	event("l2cap-disconn psm=%u", srv->psm);
}

/* user_data: the channel number, plus RFCOMM_OPENED for a channel the peer
 * opened itself (it prints what comes; a server channel echoes). */
#define RFCOMM_OPENED 0x100u

static void rfcomm_connected(uint16_t handle, uint16_t cid, void *user_data, bool status)
{
	const uint8_t channel = (uint8_t)((uintptr_t)user_data & 0xFF);
	const bool opened = ((uintptr_t)user_data & RFCOMM_OPENED) != 0;
	event("rfcomm-conn handle=%u channel=%u cid=0x%04x status=%s", handle, channel, cid,
	      status ? "ok" : "failed");
	if (!status)
		return;
	struct channel *ch = new_channel();
	if (!ch) {
		event("error verb=rfcomm status=no-channel-slot");
		return;
	}
	ch->handle = handle;
	ch->cid = cid;
	ch->rfcomm = channel;
	ch->kind = opened ? SERVE_PRINT : SERVE_ECHO;
	bthost_add_rfcomm_chan_hook(host, handle, channel, channel_data, ch);
}

/* ------------------------------------------------------------------------ */
/* Host callbacks */

/* The test host sends RFCOMM parameter negotiations whose convergence layer
 * and initial credits are not set from anything it does: the same host asks
 * for credit-based flow in one run and not in the next. It never counts or
 * grants credits, so a DLC that took its offer stops sending once the credits
 * of the negotiation are spent (RFCOMM 1.1, 6.5). Its PN command or response
 * (an ACL start packet, of either boundary flag, holding one UIH frame on DLCI 0 with a PN of 8 value
 * bytes, TS 07.10, 5.4.6.3.1) goes out as what the host does: no credit-based
 * flow (CL 0) and no credits. Returns true when p was changed. */
static bool pn_without_credits(uint8_t *p, size_t n)
{
	enum { ACL_HDR = 5, L2_HDR = 4, PN_FRAME = 14 };
	/* The host marks its start packets non-flushable (packet boundary 0). */
	if (n != ACL_HDR + L2_HDR + PN_FRAME || p[0] != H4_ACL || ((p[2] >> 4) & 3) == 1)
		return false;
	const size_t acl_len = (size_t)(p[3] | p[4] << 8);
	const size_t l2_len = (size_t)(p[5] | p[6] << 8);
	const uint16_t cid = (uint16_t)(p[7] | p[8] << 8);
	if (acl_len != L2_HDR + PN_FRAME || l2_len != PN_FRAME || cid < 0x0040)
		return false;
	uint8_t *f = p + ACL_HDR + L2_HDR;
	/* DLCI 0 with EA set, UIH without P/F, 10 information bytes, the PN
	 * type (0x20 with EA, either C/R) and its value length 8. */
	if ((f[0] & 0xFD) != 0x01 || f[1] != 0xEF || f[2] != ((10 << 1) | 1) || (f[3] & 0xFD) != 0x81 ||
	    f[4] != ((8 << 1) | 1) || f[13] != uih_fcs(f))
		return false;
	uint8_t *v = f + 5;
	if (v[1] == 0 && v[7] == 0)
		return false;
	v[1] = 0; /* frame type UIH, convergence layer 1 */
	v[7] = 0; /* initial credits */
	return true;
}

static void host_send(const struct iovec *iov, int iovlen, void *user_data)
{
	(void)user_data;
	size_t total = 0;
	for (int i = 0; i < iovlen; ++i)
		total += iov[i].iov_len;
	struct iovec v[8];
	if (iovlen > 8)
		return;
	memcpy(v, iov, sizeof(v[0]) * (size_t)iovlen);
	/* A packet of a PN's size is gathered, so that the negotiation can be
	 * looked at in one piece. */
	uint8_t small[5 + 4 + 14];
	if (total == sizeof(small)) {
		size_t at = 0;
		for (int i = 0; i < iovlen; ++i) {
			memcpy(small + at, iov[i].iov_base, iov[i].iov_len);
			at += iov[i].iov_len;
		}
		if (pn_without_credits(small, sizeof(small))) {
			v[0] = (struct iovec){small, sizeof(small)};
			iovlen = 1;
		}
	}
	int first = 0;
	while (total > 0 && first < iovlen) {
		ssize_t n = writev(air_fd, v + first, iovlen - first);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			event("error verb=air status=write-failed");
			quitting = true;
			return;
		}
		total -= (size_t)n;
		while (first < iovlen && (size_t)n >= v[first].iov_len) {
			n -= (ssize_t)v[first].iov_len;
			++first;
		}
		if (first < iovlen) {
			v[first].iov_base = (uint8_t *)v[first].iov_base + n;
			v[first].iov_len -= (size_t)n;
		}
	}
}

/* The host is set up once it knows its address; the ready line comes with
 * the address, from the Read BD_ADDR answer that follows. */
static void host_ready(void)
{
	ready = true;
}

static void host_cmd_complete(uint16_t opcode, uint8_t status, const void *param, uint8_t len, void *user_data)
{
	(void)user_data;
	const uint8_t *p = param;
	/* A Command Complete's own status is its first return byte. */
	if (status == 0 && p != NULL && len >= 1)
		status = p[0];
	if (opcode == 0x1009 && status == 0 && p != NULL && len >= 7) {
		char a[18];
		addr_text(p + 1, a);
		memcpy(own_addr, a, sizeof(own_addr));
		event("ready bdaddr=%s", a);
	}
	event("cmd opcode=0x%04x status=0x%02x", opcode, status);
}

static void host_new_conn(uint16_t handle, void *user_data)
{
	(void)user_data;
	event("conn handle=%u", handle);
}

static void host_debug(const char *str, void *user_data)
{
	(void)user_data;
	fprintf(stderr, "bthost: %s\n", str);
}

static void l2cap_client_rsp(uint8_t code, const void *data, uint16_t len, void *user_data)
{
	struct channel *ch = user_data;
	const uint8_t *p = data;
	/* Connection Response (Core v2.1, Vol 3, Part A, 4.3): dcid, scid,
	 * result, status; anything shorter is reported as it came. */
	if (code == 0x03 && len >= 8) {
		const uint16_t dcid = (uint16_t)(p[0] | p[1] << 8);
		const uint16_t result = (uint16_t)(p[4] | p[5] << 8);
		event("l2cap-connected handle=%u psm=%u cid=0x%04x result=%u", ch->handle, ch->psm, dcid, result);
		/* A pending answer is the only one the test host hands back for
		 * this request; the final success that follows it is handled by
		 * the test host itself (it configures the channel). Its channel
		 * id is taken from the pending answer, which carries it. */
		if (result == 0 || (result == 1 && dcid != 0)) {
			const uint16_t scid = ch->cid;
			ch->cid = dcid;
			bthost_add_cid_hook(host, ch->handle, scid, channel_data, ch);
		} else {
			ch->used = false;
		}
		return;
	}
	char hex[64];
	event("l2cap-rsp handle=%u code=0x%02x data=%s", ch->handle, code, hex_of(data, len > 16 ? 16 : len, hex, sizeof(hex)));
	ch->used = false;
}

/* ------------------------------------------------------------------------ */
/* Verbs */

static void verb_help(char **w, int n);

static void verb_scan(char **w, int n)
{
	(void)n;
	uint8_t scan;
	if (strcmp(w[0], "on") == 0)
		scan = 0x03;
	else if (strcmp(w[0], "off") == 0)
		scan = 0x00;
	else if (strcmp(w[0], "page") == 0)
		scan = 0x02;
	else if (strcmp(w[0], "inquiry") == 0)
		scan = 0x01;
	else {
		parse_fail(1, "on-off-page-inquiry");
		return;
	}
	bthost_write_scan_enable(host, scan);
	event("scan enable=0x%02x", scan);
}

static void verb_ssp(char **w, int n)
{
	(void)n;
	if (strcmp(w[0], "on") != 0 && strcmp(w[0], "off") != 0) {
		parse_fail(1, "on-off");
		return;
	}
	bthost_write_ssp_mode(host, strcmp(w[0], "on") == 0 ? 1 : 0);
	event("ssp mode=%d", strcmp(w[0], "on") == 0 ? 1 : 0);
}

static void verb_pin(char **w, int n)
{
	(void)n;
	const size_t len = strlen(w[0]);
	if (len < 1 || len > 16) {
		parse_fail(1, "length");
		return;
	}
	bthost_set_pin_code(host, (const uint8_t *)w[0], (uint8_t)len);
	/* The PIN itself is never printed. */
	event("pin len=%zu", len);
}

static void verb_io_cap(char **w, int n)
{
	unsigned long v;
	if (!arg_number(w, n, 0, 0, 3, &v))
		return;
	bthost_set_io_capability(host, (uint8_t)v);
	event("io-cap value=%lu", v);
}

static void verb_auth_req(char **w, int n)
{
	unsigned long v;
	if (!arg_number(w, n, 0, 0, 0xFF, &v))
		return;
	bthost_set_auth_req(host, (uint8_t)v);
	event("auth-req value=0x%02lx", v);
}

static void verb_confirm(char **w, int n)
{
	(void)n;
	if (strcmp(w[0], "accept") != 0 && strcmp(w[0], "reject") != 0) {
		parse_fail(1, "accept-reject");
		return;
	}
	const bool reject = strcmp(w[0], "reject") == 0;
	bthost_set_reject_user_confirm(host, reject);
	event("confirm %s", reject ? "reject" : "accept");
}

static void verb_l2cap_server(char **w, int n)
{
	unsigned long psm;
	if (!arg_number(w, n, 0, 1, 0xFFFF, &psm))
		return;
	enum serve_kind kind = SERVE_ECHO;
	if (n > 1 && strcmp(w[1], "count") == 0)
		kind = SERVE_COUNT;
	else if (n > 1 && strcmp(w[1], "echo") != 0) {
		parse_fail(2, "echo-count");
		return;
	}
	if (num_servers >= PEER_MAX_SERVERS) {
		event("error verb=l2cap-server status=no-server-slot");
		return;
	}
	struct l2cap_server *srv = &servers[num_servers++];
	srv->psm = (uint16_t)psm;
	srv->kind = kind;
	bthost_add_l2cap_server(host, srv->psm, l2cap_server_connected, l2cap_server_disconnected, srv);
	event("l2cap-server psm=%lu mode=%s", psm, kind == SERVE_COUNT ? "count" : "echo");
}

static void verb_rfcomm_server(char **w, int n)
{
	unsigned long channel;
	if (!arg_number(w, n, 0, 1, 30, &channel))
		return;
	if (!rfcomm_psm_added) {
		/* RFCOMM rides on PSM 3; the host answers a connection only for
		 * a PSM with a server. */
		bthost_add_l2cap_server(host, 0x0003, NULL, NULL, NULL);
		rfcomm_psm_added = true;
	}
	bthost_add_rfcomm_server(host, (uint8_t)channel, rfcomm_connected, (void *)(uintptr_t)channel);
	event("rfcomm-server channel=%lu mode=echo", channel);
}

static void verb_connect(char **w, int n)
{
	uint8_t a[6];
	if (!arg_addr(w, n, 0, a))
		return;
	bthost_hci_connect(host, a, 0x00 /* BR/EDR */);
	char t[18];
	addr_text(a, t);
	event("connecting bdaddr=%s", t);
}

static void verb_disconnect(char **w, int n)
{
	unsigned long handle, reason = 0x13;
	if (!arg_number(w, n, 0, 0, 0x0EFF, &handle))
		return;
	if (n > 1 && !arg_number(w, n, 1, 0, 0xFF, &reason))
		return;
	bthost_hci_disconnect(host, (uint16_t)handle, (uint8_t)reason);
	event("disconnecting handle=%lu reason=0x%02lx", handle, reason);
}

static void verb_auth(char **w, int n)
{
	unsigned long handle;
	if (!arg_number(w, n, 0, 0, 0x0EFF, &handle))
		return;
	bthost_request_auth(host, (uint16_t)handle);
	event("auth handle=%lu", handle);
}

static void verb_l2cap_connect(char **w, int n)
{
	unsigned long handle, psm;
	if (!arg_number(w, n, 0, 0, 0x0EFF, &handle) || !arg_number(w, n, 1, 1, 0xFFFF, &psm))
		return;
	struct channel *ch = new_channel();
	if (!ch) {
		event("error verb=l2cap-connect status=no-channel-slot");
		return;
	}
	/* The host numbers its signalling requests from 1 for the whole process,
	 * and the Information Request it sends on every new link always uses 1:
	 * a first request of ours would share that number and take its answer.
	 * An Echo Request (no answer awaited) uses the number up first. */
	static bool first_ident_used;
	if (!first_ident_used) {
		if (!bthost_l2cap_req(host, (uint16_t)handle, 0x08 /* Echo Request */, NULL, 0, NULL, NULL)) {
			event("error verb=l2cap-connect status=no-link");
			ch->used = false;
			return;
		}
		first_ident_used = true;
	}
	ch->handle = (uint16_t)handle;
	ch->psm = (uint16_t)psm;
	ch->cid = next_scid++;
	ch->local = ch->cid;
	ch->kind = SERVE_PRINT;
	const uint8_t req[4] = {(uint8_t)psm, (uint8_t)(psm >> 8), (uint8_t)ch->cid, (uint8_t)(ch->cid >> 8)};
	if (!bthost_l2cap_req(host, ch->handle, 0x02 /* Connection Request */, req, sizeof(req), l2cap_client_rsp, ch)) {
		ch->used = false;
		event("error verb=l2cap-connect status=no-link");
		return;
	}
	event("l2cap-connecting handle=%lu psm=%lu scid=0x%04x", handle, psm, req[2] | req[3] << 8);
}

/* Echo Request with optional data (Core v2.1, Vol 3, Part A, 4.8); the
 * answer is printed as l2cap-echo-rsp. */
static void verb_l2cap_echo(char **w, int n)
{
	unsigned long handle;
	uint8_t data[64];
	size_t len = 0;
	if (!arg_number(w, n, 0, 0, 0x0EFF, &handle) || (n > 1 && !arg_hex(w, n, 1, data, sizeof(data), &len)))
		return;
	if (!bthost_l2cap_req(host, (uint16_t)handle, 0x08 /* Echo Request */, data, (uint16_t)len, NULL, NULL)) {
		event("error verb=l2cap-echo status=no-link");
		return;
	}
	event("l2cap-echo handle=%lu len=%zu", handle, len);
}

/* Disconnection Request (4.6) for a channel of the peer, named by the id the
 * remote gave it (the cid of l2cap-connected or l2cap-conn). */
static void verb_l2cap_disconnect(char **w, int n)
{
	unsigned long handle, cid;
	if (!arg_number(w, n, 0, 0, 0x0EFF, &handle) || !arg_number(w, n, 1, 1, 0xFFFF, &cid))
		return;
	struct channel *ch = NULL;
	for (size_t i = 0; i < sizeof(channels) / sizeof(channels[0]); ++i)
		if (channels[i].used && !channels[i].rfcomm && channels[i].handle == handle && channels[i].cid == cid)
			ch = &channels[i];
	if (!ch) {
		event("error verb=l2cap-disconnect status=no-channel");
		return;
	}
	const uint8_t req[4] = {(uint8_t)ch->cid, (uint8_t)(ch->cid >> 8), (uint8_t)ch->local, (uint8_t)(ch->local >> 8)};
	if (!bthost_l2cap_req(host, ch->handle, 0x06 /* Disconnection Request */, req, sizeof(req), NULL, NULL)) {
		event("error verb=l2cap-disconnect status=no-link");
		return;
	}
	ch->used = false;
	event("l2cap-disconnecting handle=%lu dcid=0x%04x scid=0x%04x", handle, ch->cid, ch->local);
}

static void verb_rfcomm_connect(char **w, int n)
{
	unsigned long handle, channel;
	if (!arg_number(w, n, 0, 0, 0x0EFF, &handle) || !arg_number(w, n, 1, 1, 30, &channel))
		return;
	if (!bthost_connect_rfcomm(host, (uint16_t)handle, (uint8_t)channel, rfcomm_connected,
				   (void *)(uintptr_t)(channel | RFCOMM_OPENED))) {
		event("error verb=rfcomm-connect status=refused");
		return;
	}
	event("rfcomm-connecting handle=%lu channel=%lu", handle, channel);
}

static void verb_send(char **w, int n)
{
	unsigned long handle, cid;
	uint8_t data[1024];
	size_t len;
	if (!arg_number(w, n, 0, 0, 0x0EFF, &handle) || !arg_number(w, n, 1, 1, 0xFFFF, &cid) ||
	    !arg_hex(w, n, 2, data, sizeof(data), &len))
		return;
	bthost_send_cid(host, (uint16_t)handle, (uint16_t)cid, data, (uint16_t)len);
	event("sent handle=%lu cid=0x%04lx len=%zu", handle, cid, len);
}

static void verb_rfcomm_send(char **w, int n)
{
	unsigned long handle, channel;
	uint8_t data[1024];
	size_t len;
	if (!arg_number(w, n, 0, 0, 0x0EFF, &handle) || !arg_number(w, n, 1, 1, 30, &channel) ||
	    !arg_hex(w, n, 2, data, sizeof(data), &len))
		return;
	const struct channel *ch = NULL;
	for (size_t i = 0; i < sizeof(channels) / sizeof(channels[0]); ++i)
		if (channels[i].used && channels[i].rfcomm == channel && channels[i].handle == handle)
			ch = &channels[i];
	if (!ch) {
		event("error verb=rfcomm-send status=no-channel");
		return;
	}
	rfcomm_send(ch->handle, ch->cid, ch->rfcomm, ch->kind == SERVE_PRINT, data, (uint16_t)len);
	event("rfcomm-sent handle=%lu channel=%lu len=%zu", handle, channel, len);
}

static void verb_echo(char **w, int n)
{
	char text[PEER_MAX_LINE] = "";
	size_t at = 0;
	for (int i = 0; i < n; ++i) {
		int k = snprintf(text + at, sizeof(text) - at, "%s%s", i ? " " : "", w[i]);
		if (k < 0 || (size_t)k >= sizeof(text) - at)
			break;
		at += (size_t)k;
	}
	event("echo text=\"%s\"", text);
}

static void verb_state(char **w, int n)
{
	(void)w;
	(void)n;
	event("state up=%d", ready ? 1 : 0);
}

static void verb_quit(char **w, int n)
{
	(void)w;
	(void)n;
	event("bye");
	quitting = true;
}

struct verb {
	const char *name;
	const char *usage;
	const char *help;
	int min_args, max_args;
	bool needs_ready;
	void (*run)(char **w, int n);
};

static const struct verb verbs[] = {
	{"help", "", "lists the verbs (help verbs=...)", 0, 0, false, verb_help},
	{"state", "", "tells whether the host is ready (state up=0|1)", 0, 0, false, verb_state},
	{"echo", "[TEXT]", "prints the text back (echo text=\"TEXT\")", 0, 64, false, verb_echo},
	{"quit", "", "stops the peer (bye)", 0, 0, false, verb_quit},
	{"scan", "on|off|page|inquiry", "Write Scan Enable (scan enable=0xNN)", 1, 1, true, verb_scan},
	{"ssp", "on|off", "Write Simple Pairing Mode (ssp mode=N)", 1, 1, true, verb_ssp},
	{"pin", "PIN", "the PIN the peer answers PIN requests with (pin len=N)", 1, 1, false, verb_pin},
	{"io-cap", "N", "IO capability for simple pairing, 0 to 3 (io-cap value=N)", 1, 1, false, verb_io_cap},
	{"auth-req", "N", "authentication requirements for simple pairing (auth-req value=0xNN)", 1, 1, false,
	 verb_auth_req},
	{"confirm", "accept|reject", "how the peer answers user confirmation (confirm accept|reject)", 1, 1, false,
	 verb_confirm},
	{"l2cap-server", "PSM [echo|count]",
	 "an L2CAP server on PSM that echoes or counts what it gets (l2cap-conn, data or count, l2cap-disconn)", 1, 2,
	 false, verb_l2cap_server},
	{"rfcomm-server", "CHANNEL", "an RFCOMM server channel that echoes (rfcomm-conn, rfcomm-data)", 1, 1, false,
	 verb_rfcomm_server},
	{"connect", "ADDR", "Create Connection to ADDR (connecting, then conn handle=N)", 1, 1, true, verb_connect},
	{"disconnect", "HANDLE [REASON]", "Disconnect (reason default 0x13)", 1, 2, true, verb_disconnect},
	{"auth", "HANDLE", "Authentication Requested on the link", 1, 1, true, verb_auth},
	{"l2cap-connect", "HANDLE PSM",
	 "an L2CAP channel to PSM (l2cap-connected handle=N psm=P cid=C result=R; data on it is printed)", 2, 2, true,
	 verb_l2cap_connect},
	{"l2cap-echo", "HANDLE [HEX]", "an Echo Request with HEX as its data (l2cap-echo, then l2cap-echo-rsp ...)", 1, 2,
	 true, verb_l2cap_echo},
	{"l2cap-disconnect", "HANDLE CID",
	 "a Disconnection Request for the channel whose remote id is CID (l2cap-disconnecting, then l2cap-disconn-rsp)", 2, 2,
	 true, verb_l2cap_disconnect},
	{"rfcomm-connect", "HANDLE CHANNEL", "an RFCOMM channel (rfcomm-conn ...)", 2, 2, true, verb_rfcomm_connect},
	{"send", "HANDLE CID HEX", "bytes on an L2CAP channel id (sent ...)", 3, 3, true, verb_send},
	{"rfcomm-send", "HANDLE CHANNEL HEX", "bytes on an RFCOMM channel (rfcomm-sent ...)", 3, 3, true,
	 verb_rfcomm_send},
};
#define NUM_VERBS (sizeof(verbs) / sizeof(verbs[0]))

static void verb_help(char **w, int n)
{
	(void)w;
	(void)n;
	char names[1024] = "";
	size_t at = 0;
	for (size_t i = 0; i < NUM_VERBS; ++i) {
		int k = snprintf(names + at, sizeof(names) - at, "%s%s", i ? "," : "", verbs[i].name);
		if (k < 0 || (size_t)k >= sizeof(names) - at)
			break;
		at += (size_t)k;
	}
	event("help verbs=%s", names);
}

static void print_help(void)
{
	printf("usage: zml-peer --air SOCKET [--control SOCKET]\n"
	       "       zml-peer --help\n\n"
	       "An independent Bluetooth host: joins the air whose radio listens on SOCKET (an air's\n"
	       "tmp/bt-server-bredr) as one more BR/EDR controller, and takes one command a line on\n"
	       "standard input and from clients of the control socket. Events, one a line: a word,\n"
	       "then key=value fields (addresses 00:AA:01:01:00:42, bytes as hex, - when empty).\n"
	       "  hello driver=zml-peer up=0|1 bdaddr=ADDR|-   to each control client when it connects\n"
	       "  ready bdaddr=ADDR               the host's set-up is done; its address\n"
	       "  cmd opcode=0xOOOO status=0xSS  a command's answer\n"
	       "  conn handle=N                  an ACL link came up (either side paged)\n"
	       "  disconn handle=N status=0xSS reason=0xRR, auth-complete handle=N status=0xSS,\n"
	       "  encrypt-change handle=N status=0xSS enabled=N, link-key bdaddr=ADDR type=0xTT,\n"
	       "  pairing-complete bdaddr=ADDR status=0xSS, pin-request bdaddr=ADDR,\n"
	       "  confirm-request bdaddr=ADDR      link events as the controller reports them\n"
	       "                                 (keys, PINs and confirmation values never shown)\n"
	       "  error parse ... reason=WHY     a line that could not be read; the peer goes on\n"
	       "  error verb=VERB status=WHY     a call failed\n\nverbs:\n");
	for (size_t i = 0; i < NUM_VERBS; ++i)
		printf("  %s%s%s\n      %s\n", verbs[i].name, verbs[i].usage[0] ? " " : "", verbs[i].usage,
		       verbs[i].help);
}

static void command(char *line)
{
	char *w[70];
	int n = 0;
	size_t len = strlen(line);
	if (len > 0 && line[len - 1] == '\r')
		line[--len] = '\0';
	for (size_t i = 0; i < len; ++i) {
		const unsigned char c = (unsigned char)line[i];
		if ((c < 0x20 && c != '\t') || c == 0x7F) {
			event("error parse reason=control-character");
			return;
		}
	}
	for (char *tok = strtok(line, " \t"); tok; tok = strtok(NULL, " \t")) {
		if (n == (int)(sizeof(w) / sizeof(w[0]))) {
			event("error parse reason=too-many-words");
			return;
		}
		w[n++] = tok;
	}
	if (n == 0 || w[0][0] == '#')
		return;
	for (size_t i = 0; i < NUM_VERBS; ++i) {
		if (strcmp(w[0], verbs[i].name) != 0)
			continue;
		const int args = n - 1;
		if (args < verbs[i].min_args || args > verbs[i].max_args) {
			event("error parse verb=%s args=%d reason=arguments", verbs[i].name, args);
			return;
		}
		if (verbs[i].needs_ready && !ready) {
			event("error verb=%s status=not-up", verbs[i].name);
			return;
		}
		cur_verb = verbs[i].name;
		verbs[i].run(w + 1, args);
		return;
	}
	char shown[64];
	snprintf(shown, sizeof(shown), "%s", w[0]);
	event("error parse verb=\"%s\" reason=unknown-verb", shown);
}

/* ------------------------------------------------------------------------ */
/* Input */

/* Takes whole H4 packets off the front of rx and hands them to the host;
 * a packet type the radio never sends ends the peer (the stream is lost). */
/* Whether the L2CAP channel cid of the link handle carries a connected
 * RFCOMM server channel (the channel id where that channel's frames arrive). */
static bool rfcomm_cid(uint16_t handle, uint16_t cid)
{
	for (size_t i = 0; i < sizeof(channels) / sizeof(channels[0]); ++i)
		if (channels[i].used && channels[i].rfcomm != 0 && channels[i].handle == handle && channels[i].cid == cid)
			return true;
	return false;
}

/* The test host takes the whole information field of an RFCOMM UIH frame as
 * data: the credit field that a frame with P/F set carries before its data
 * under credit-based flow control (RFCOMM 1.1, 6.5.2) would reach the
 * channel as a data byte, and the frame's last data byte would be lost. A
 * complete ACL packet with such a frame of data on a server channel's DLC is
 * handed on as the plain UIH frame of the same data (this host sends without
 * counting credits, so the credits themselves matter to nobody here).
 * Returns the length of the packet in out, or 0 when p goes on unchanged. */
static size_t without_uih_credits(const uint8_t *p, size_t n, uint8_t *out)
{
	if (n < 5 + 4 + 6 || p[0] != H4_ACL || ((p[2] >> 4) & 3) != 2)
		return 0;
	const uint16_t handle = (uint16_t)((p[1] | p[2] << 8) & 0x0FFF);
	const size_t acl_len = (size_t)(p[3] | p[4] << 8);
	const uint8_t *l2 = p + 5;
	const size_t l2_len = (size_t)(l2[0] | l2[1] << 8);
	const uint16_t cid = (uint16_t)(l2[2] | l2[3] << 8);
	if (acl_len + 5 != n || l2_len + 4 != acl_len || !rfcomm_cid(handle, cid))
		return 0;
	const uint8_t *f = l2 + 4;
	/* DLC 0 carries the multiplexer's own messages; 0xFF is UIH with P/F set. */
	if ((f[0] >> 2) == 0 || f[1] != 0xFF)
		return 0;
	const size_t len_bytes = (f[2] & 1) ? 1 : 2;
	const size_t info = (f[2] & 1) ? (size_t)(f[2] >> 1) : (size_t)(f[2] >> 1 | f[3] << 7);
	const size_t hdr = 2 + len_bytes;
	/* A frame of credits alone goes on as it is: the host finds no data in it. */
	if (info == 0 || hdr + 1 + info + 1 != l2_len)
		return 0;
	memcpy(out, p, 5 + 4 + hdr);
	memcpy(out + 5 + 4 + hdr, f + hdr + 1, info);
	uint8_t *g = out + 5 + 4;
	g[1] = 0xEF; /* UIH, P/F 0 */
	g[hdr + info] = uih_fcs(g);
	const size_t new_l2 = l2_len - 1, new_acl = acl_len - 1;
	out[3] = (uint8_t)(new_acl & 0xFF);
	out[4] = (uint8_t)(new_acl >> 8);
	out[5] = (uint8_t)(new_l2 & 0xFF);
	out[6] = (uint8_t)(new_l2 >> 8);
	return n - 1;
}

static bool air_packets(void)
{
	size_t at = 0;
	for (;;) {
		const size_t left = rx_len - at;
		if (left < 1)
			break;
		const uint8_t *p = rx + at;
		size_t hdr, plen;
		switch (p[0]) {
		case H4_EVT:
			hdr = 3;
			if (left < hdr)
				goto partial;
			plen = p[2];
			break;
		case H4_ACL:
			hdr = 5;
			if (left < hdr)
				goto partial;
			plen = (size_t)(p[3] | p[4] << 8);
			break;
		case H4_SCO:
			hdr = 4;
			if (left < hdr)
				goto partial;
			plen = p[3];
			break;
		default:
			event("error verb=air status=bad-packet-type type=0x%02x", p[0]);
			return false;
		}
		if (left < hdr + plen)
			goto partial;
		if (hdr + plen > 0xFFFF) {
			/* The host takes packets of at most 65535 bytes. */
			event("error verb=air status=packet-too-long len=%zu", hdr + plen);
			at += hdr + plen;
			continue;
		}
		if (p[0] == H4_ACL)
			snoop_acl(p, hdr + plen);
		else if (p[0] == H4_EVT)
			snoop_event(p, hdr + plen);
		static uint8_t plain[PEER_RX_MAX];
		const size_t plain_len = without_uih_credits(p, hdr + plen, plain);
		if (plain_len > 0)
			bthost_receive_h4(host, plain, (uint16_t)plain_len);
		else
			bthost_receive_h4(host, p, (uint16_t)(hdr + plen));
		at += hdr + plen;
	}
partial:
	if (at > 0) {
		memmove(rx, rx + at, rx_len - at);
		rx_len -= at;
	}
	return true;
}

struct line_in {
	int fd;
	char buf[PEER_MAX_LINE + 1];
	size_t len;
	bool overlong;
};

/* Reads what fd has; runs each whole line. False when fd ended. */
static bool read_lines(struct line_in *in)
{
	char tmp[512];
	const ssize_t n = read(in->fd, tmp, sizeof(tmp));
	if (n < 0 && errno == EINTR)
		return true;
	if (n <= 0)
		return false;
	for (ssize_t i = 0; i < n; ++i) {
		if (tmp[i] == '\n') {
			if (!in->overlong) {
				in->buf[in->len] = '\0';
				command(in->buf);
			}
			in->overlong = false;
			in->len = 0;
			continue;
		}
		if (in->overlong)
			continue;
		if (in->len >= PEER_MAX_LINE) {
			event("error parse reason=too-long");
			in->overlong = true;
			continue;
		}
		in->buf[in->len++] = tmp[i];
	}
	return true;
}

static int connect_unix(const char *path)
{
	struct sockaddr_un sa;
	memset(&sa, 0, sizeof(sa));
	sa.sun_family = AF_UNIX;
	if (strlen(path) >= sizeof(sa.sun_path))
		return -1;
	strcpy(sa.sun_path, path);
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	if (connect(fd, (struct sockaddr *)&sa, sizeof(sa)) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

static int listen_unix(const char *path)
{
	struct sockaddr_un sa;
	memset(&sa, 0, sizeof(sa));
	sa.sun_family = AF_UNIX;
	if (strlen(path) >= sizeof(sa.sun_path))
		return -1;
	strcpy(sa.sun_path, path);
	int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	unlink(path);
	const mode_t old = umask(0077);
	const int rc = bind(fd, (struct sockaddr *)&sa, sizeof(sa));
	umask(old);
	if (rc != 0 || listen(fd, 4) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

static bool client_allowed(int fd)
{
	struct ucred cred;
	socklen_t len = sizeof(cred);
	if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
		return false;
	return cred.uid == 0 || cred.uid == getuid();
}

int main(int argc, char **argv)
{
	const char *air = NULL, *control = NULL;
	for (int i = 1; i < argc; ++i) {
		if (strcmp(argv[i], "--help") == 0) {
			print_help();
			return 0;
		}
		if (strcmp(argv[i], "--air") == 0 && i + 1 < argc)
			air = argv[++i];
		else if (strcmp(argv[i], "--control") == 0 && i + 1 < argc)
			control = argv[++i];
		else {
			fprintf(stderr, "zml-peer: unknown option %s (see --help)\n", argv[i]);
			return 2;
		}
	}
	if (!air) {
		fprintf(stderr, "zml-peer: --air SOCKET is needed\n");
		return 2;
	}
	signal(SIGPIPE, SIG_IGN);
	setvbuf(stdout, NULL, _IONBF, 0);

	air_fd = connect_unix(air);
	if (air_fd < 0) {
		fprintf(stderr, "zml-peer: cannot join the air at %s: %s\n", air, strerror(errno));
		return 1;
	}
	if (control) {
		listen_fd = listen_unix(control);
		if (listen_fd < 0) {
			fprintf(stderr, "zml-peer: control socket %s: %s\n", control, strerror(errno));
			return 1;
		}
	}

	host = bthost_create();
	if (!host) {
		fprintf(stderr, "zml-peer: the host did not start\n");
		return 1;
	}
	bthost_set_send_handler(host, host_send, NULL);
	bthost_set_cmd_complete_cb(host, host_cmd_complete, NULL);
	bthost_set_connect_cb(host, host_new_conn, NULL);
	if (getenv("ZML_PEER_DEBUG"))
		bthost_set_debug(host, host_debug, NULL, NULL);
	bthost_notify_ready(host, host_ready);
	bthost_start(host);

	struct line_in in_stdin = {.fd = STDIN_FILENO};
	bool stdin_open = true;
	static struct line_in in_clients[PEER_MAX_CLIENTS];

	while (!quitting) {
		struct pollfd pf[3 + PEER_MAX_CLIENTS];
		int np = 0;
		pf[np++] = (struct pollfd){air_fd, POLLIN, 0};
		const int stdin_at = stdin_open ? np : -1;
		if (stdin_open)
			pf[np++] = (struct pollfd){STDIN_FILENO, POLLIN, 0};
		const int listen_at = listen_fd >= 0 ? np : -1;
		if (listen_fd >= 0)
			pf[np++] = (struct pollfd){listen_fd, POLLIN, 0};
		const int clients_at = np;
		for (int i = 0; i < num_clients; ++i)
			pf[np++] = (struct pollfd){clients[i], POLLIN, 0};
		if (poll(pf, (nfds_t)np, -1) < 0) {
			if (errno == EINTR)
				continue;
			break;
		}
		if (pf[0].revents) {
			const ssize_t n = read(air_fd, rx + rx_len, PEER_RX_MAX - rx_len);
			if (n < 0 && errno == EINTR)
				continue;
			if (n <= 0) {
				event("error verb=air status=closed");
				break;
			}
			rx_len += (size_t)n;
			if (!air_packets())
				break;
		}
		if (stdin_at >= 0 && pf[stdin_at].revents && !read_lines(&in_stdin))
			stdin_open = false;
		/* Clients first (their slots move as they go), then new ones. */
		for (int i = num_clients - 1; i >= 0; --i) {
			if (clients_at + i >= np || !pf[clients_at + i].revents)
				continue;
			in_clients[i].fd = clients[i];
			if (!read_lines(&in_clients[i])) {
				close(clients[i]);
				clients[i] = clients[num_clients - 1];
				in_clients[i] = in_clients[num_clients - 1];
				--num_clients;
			}
		}
		if (listen_at >= 0 && pf[listen_at].revents) {
			int fd = accept4(listen_fd, NULL, NULL, SOCK_CLOEXEC);
			if (fd >= 0) {
				if (!client_allowed(fd) || num_clients >= PEER_MAX_CLIENTS) {
					close(fd);
				} else {
					char hello[80];
					const int k = snprintf(hello, sizeof(hello), "hello driver=zml-peer up=%d bdaddr=%s\n",
							       ready ? 1 : 0, own_addr);
					if (send(fd, hello, (size_t)k, MSG_NOSIGNAL) == k) {
						memset(&in_clients[num_clients], 0, sizeof(in_clients[0]));
						in_clients[num_clients].fd = fd;
						clients[num_clients++] = fd;
					} else {
						close(fd);
					}
				}
			}
		}
	}
	bthost_destroy(host);
	if (control)
		unlink(control);
	return 0;
}
