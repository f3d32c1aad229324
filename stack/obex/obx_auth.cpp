// OBEX authentication (IrOBEX 1.2, 3.5): challenges with 16-byte nonces from
// the system's random source, responses with the MD5 digest of nonce, ':'
// and password, on both sides of the CONNECT exchange. Passwords are used
// for the digest only: never kept after the call and never logged.
#include <errno.h>
#include <sys/random.h>

#include <cstring>

#include "kernel/byte_stream.h"
#include "stack/obex/obx_int.h"
#include "stack/obex/obx_trace.h"

namespace {

// Tag numbers are scoped to their header: 0 is the nonce in a challenge but the digest in a
// response, so a lookup must run on items read from the matching header.
constexpr uint8_t kTagNonce = 0, kTagOption = 1, kTagRealm = 2;  // challenge items
constexpr uint8_t kTagDigest = 0, kTagUserId = 1;                // response items
constexpr uint8_t kOptionUserId = 0x01;
constexpr int kNonceTries = 8;  // calls of the random source per nonce

// Accepts null, so an error path can release a packet that may not have been allocated yet.
void free_pkt(obx_pkt* p) {
  if (p) GKI_freebuf(p);
}

// The start offset of a packet's headers by its kind.
uint16_t hdr_start(const obx_pkt* p) {
  // A CONNECT has version, flags and a 2-byte MTU after opcode and length (3 + 4 = 7), SETPATH has
  // flags and constants (3 + 2 = 5), and the rest start their headers right after opcode and
  // length.
  switch (p->event) {
    case OBX_CONNECT_REQ_EVT: case OBX_CONNECT_RSP_EVT: return 7;
    case OBX_SETPATH_REQ_EVT: return 5;
    default: return 3;
  }
}

// Digest of a challenge's nonce item; false when it has no 16-byte nonce.
bool digest_for(const obx_triplet* t, uint8_t n, const uint8_t* pw, uint8_t pw_len, uint8_t digest[16],
                bool* p_userid) {
  *p_userid = false;
  // The lookup yields an index, and n or above means the item is absent. The user id wish is
  // settled before the nonce is checked, so *p_userid holds even when the result is false.
  const uint8_t io = obx_read_triplet(t, n, kTagOption);
  if (io < n && t[io].len >= 1 && (t[io].p_array[0] & kOptionUserId)) *p_userid = true;
  const uint8_t in = obx_read_triplet(t, n, kTagNonce);
  if (in >= n || t[in].len != OBX_NONCE_SIZE) return false;
  OBX_MD5(digest, t[in].p_array, pw, pw_len);
  return true;
}

// The user id item is built in either case, and the count of 1 or 2 decides whether it is written.
bool add_auth_rsp(obx_pkt* p, const uint8_t digest[16], const uint8_t* p_userid, uint8_t userid_len, bool userid) {
  obx_triplet items[2] = {{kTagDigest, OBX_DIGEST_SIZE, const_cast<uint8_t*>(digest)},
                          {kTagUserId, userid_len, const_cast<uint8_t*>(p_userid)}};
  return OBX_AddTriplet(p, OBX_HI_AUTH_RSP, items, userid ? 2 : 1);
}

}  // namespace

// Returns true once all 16 bytes are filled. Short results add up: if the first call gives 10
// bytes, the next asks for 6 at nonce + 10.
bool obx_fill_nonce(uint8_t nonce[OBX_NONCE_SIZE]) {
  size_t got = 0;
  // An interrupted call is repeated; any other failure ends the fill, so a
  // broken random source fails the challenge instead of looping for ever.
  for (int tries = 0; got < OBX_NONCE_SIZE && tries < kNonceTries; ++tries) {
    const ssize_t r = getrandom(nonce + got, OBX_NONCE_SIZE - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r < 0 && errno != EINTR) {
      break;
    }
  }
  if (got < OBX_NONCE_SIZE) {
    OBEX_TRACE_ERROR("obx_fill_nonce: no random bytes for the nonce");
    // A partly filled nonce is wiped, so the caller must heed the result and not send the zeros as
    // a challenge.
    std::memset(nonce, 0, OBX_NONCE_SIZE);
    return false;
  }
  return true;
}

// Copies the headers of p_src whose ids are not in the zero-terminated list p_hi. An empty p_dest
// also receives the source's prefix, while one that already holds bytes gets the headers appended.
// The source stays with the caller. After OBX_NO_RESOURCES the destination may hold part of the
// headers and should be discarded.
uint8_t obx_copy_and_rm_auth_hdrs(const obx_pkt* p_src, obx_pkt* p_dest, const uint8_t* p_hi) {
  const uint8_t* src = obx_pkt_start(p_src);
  zml::ByteReader pr(src, p_src->len);
  pr.skip(1);
  uint16_t end = pr.be16();
  // The walk stops at the smaller of the length field and the bytes really held, so an overlong
  // length field cannot lead it past the packet.
  if (!pr.ok() || end > p_src->len) end = p_src->len;
  const uint16_t start = hdr_start(p_src);
  const bool copy_prefix = p_dest->len == 0;
  if (copy_prefix) {
    // Refuses a destination without space for the prefix, and a source too short to contain the
    // prefix of its own kind.
    if (p_dest->layer_specific + p_dest->offset < start || start > end) return OBX_NO_RESOURCES;
    // The destination takes the source's prefix in front of its headers.
    p_dest->offset = static_cast<uint16_t>(p_dest->offset - (start <= p_dest->offset ? start : p_dest->offset));
    // With an offset of 18 and a CONNECT prefix of 7, the packet now starts at 11 and its headers
    // still at 18. The prefix uses the space in front, so layer_specific is not reduced.
    std::memcpy(obx_pkt_start(p_dest), src, start);
    p_dest->len = start;
  }
  uint16_t s = start;
  while (s < end) {
    zml::ByteReader r(src + s, end - s);
    const uint8_t id = r.u8();
    // h is the whole header including its id: 2 for a byte value, 5 for a 4-byte value, otherwise
    // the header's own length field, which counts its 3 framing bytes.
    uint16_t h;
    switch (id & OBX_HI_TYPE_MASK) {
      case OBX_HI_TYPE_BYTE: h = 2; break;
      case OBX_HI_TYPE_INT: h = 5; break;
      default: h = r.be16(); break;
    }
    // The lower bound also guarantees progress, since a length of 0 would leave s in place and the
    // loop would not end. Headers copied before the malformed one are kept, and the result is
    // still success.
    if (!r.ok() || h < 2 || h > end - s) break;  // malformed: stop copying
    bool drop = false;
    for (const uint8_t* q = p_hi; *q; ++q) drop |= *q == id;
    if (!drop) {
      if (h > p_dest->layer_specific) {
        OBEX_TRACE_WARNING("obx_copy_and_rm_auth_hdrs Not enough room: %d", h);
        return OBX_NO_RESOURCES;
      }
      std::memcpy(obx_pkt_start(p_dest) + p_dest->len, src + s, h);
      p_dest->len = static_cast<uint16_t>(p_dest->len + h);
      p_dest->layer_specific = static_cast<uint16_t>(p_dest->layer_specific - h);
    }
    s = static_cast<uint16_t>(s + h);
  }
  // In append mode the destination has no prefix yet, hence no length field to update.
  if (copy_prefix) obx_adjust_packet_len(p_dest);
  p_dest->event = p_src->event;
  return OBX_SUCCESS;
}

// The Unauthorized response to a CONNECT: the request's own fields and
// headers (less any authentication headers; Target turned into Who when the
// server has a target) with a fresh challenge. Consumes the request.
obx_pkt* obx_unauthorize_rsp(obx_sr_cb* p_cb, obx_sr_scb* p_scb, obx_pkt* p_pkt) {
  obx_auth_rec* p_auth = p_cb->p_auth;
  // The largest challenge is 57 bytes: 3 of framing, 18 for the nonce item, 3 for the option and
  // 33 for a 30-byte realm with its character set. That fits in the 64 added to the request's
  // size.
  obx_pkt* p_rsp = OBX_HdrInit(p_scb->ll_cb.handle, static_cast<uint16_t>(p_pkt->len + 64));
  if (!p_rsp) {
    free_pkt(p_pkt);
    return nullptr;
  }
  static constexpr uint8_t kDrop[] = {OBX_HI_CHALLENGE, OBX_HI_AUTH_RSP, 0};
  if (obx_copy_and_rm_auth_hdrs(p_pkt, p_rsp, kDrop) != OBX_SUCCESS) {
    free_pkt(p_pkt);
    free_pkt(p_rsp);
    return nullptr;
  }
  // The needed headers are copied by now. Each exit of this function frees the request, so the
  // caller must have let go of its own pointer first.
  free_pkt(p_pkt);
  p_rsp->event = OBX_CONNECT_RSP_EVT;
  if (p_cb->target.len != 0) {
    // Target (0x46) and Who (0x4A) are both byte sequences, so changing the id byte in place is
    // enough and length and content stay as they are.
    if (const uint8_t* t = OBX_CheckHdr(p_rsp, OBX_HI_TARGET)) const_cast<uint8_t*>(t)[0] = OBX_HI_WHO;
  }
  // The nonce is kept in the server's record because OBX_Password checks the digest of a later
  // CONNECT against it.
  if (!obx_fill_nonce(p_auth->nonce)) {
    free_pkt(p_rsp);
    return nullptr;
  }
  obx_triplet items[3];
  uint8_t n = 0;
  items[n++] = {kTagNonce, OBX_NONCE_SIZE, p_auth->nonce};
  if (p_auth->auth_option) items[n++] = {kTagOption, 1, &p_auth->auth_option};
  uint8_t realm[OBX_MAX_REALM_LEN + 1];
  if (p_auth->realm_len) {
    // The realm item starts with its character set byte, so the text follows at index 1. The
    // buffer relies on realm_len being at most OBX_MAX_REALM_LEN.
    realm[0] = p_auth->realm_charset;
    std::memcpy(realm + 1, p_auth->realm, p_auth->realm_len);
    items[n++] = {kTagRealm, static_cast<uint8_t>(p_auth->realm_len + 1), realm};
  }
  if (!OBX_AddTriplet(p_rsp, OBX_HI_CHALLENGE, items, n)) {
    free_pkt(p_rsp);
    return nullptr;
  }
  // Replaces the copied request opcode 0x80 with 0xC1 (0x41 with the final bit). The length is
  // then set again, because the challenge was added after the copy had set it.
  obx_pkt_start(p_rsp)[0] = OBX_RSP_UNAUTHORIZED | OBX_FINAL;
  obx_adjust_packet_len(p_rsp);
  p_rsp->event = OBX_CONNECT_RSP_EVT;
  return p_rsp;
}

// Answers the CONNECT held in p_saved_req: first the client's digest is checked if this server
// authenticates, then any challenge from the client is answered and the connection accepted. A
// wrong password also returns OBX_SUCCESS, since it leads to a new challenge and not to a failed
// call.
uint8_t OBX_Password(obx_handle shandle, const uint8_t* p_password, uint8_t password_len, const uint8_t* p_userid,
                     uint8_t userid_len) {
  obx_sr_scb* p_scb = obx_sr_get_scb(shandle);
  obx_sr_cb* p_cb = obx_sr_get_cb(shandle);
  if (!p_scb || !p_cb || !p_scb->p_saved_req) return OBX_NO_RESOURCES;
  obx_pkt* p_req = p_scb->p_saved_req;
  if (p_cb->p_auth) {
    obx_triplet t[3];
    // n passes the capacity of t in and the number of items read out.
    uint8_t n = 3;
    bool good = false;
    if (p_password && password_len && OBX_ReadTriplet(p_req, OBX_HI_AUTH_RSP, t, &n)) {
      const uint8_t i = obx_read_triplet(t, n, kTagDigest);
      // The length is compared first because the verification takes a full 16-byte digest.
      good = i < n && t[i].len == OBX_DIGEST_SIZE &&
             OBX_VerifyResponse(p_cb->p_auth->nonce, p_password, password_len, t[i].p_array);
    }
    if (!good) {
      // Cleared before the call, which frees the request, so the session keeps no pointer to
      // released memory.
      p_scb->p_saved_req = nullptr;
      obx_pkt* p_rsp = obx_unauthorize_rsp(p_cb, p_scb, p_req);
      if (p_rsp) obx_ssm_event(p_scb, OBX_CONNECT_CFM_SEVT, p_rsp);
      return OBX_SUCCESS;
    }
  }
  uint8_t digest[OBX_DIGEST_SIZE];
  bool have_digest = false, want_userid = false;
  obx_triplet t[3];
  uint8_t n = 3;
  if (OBX_ReadTriplet(p_req, OBX_HI_CHALLENGE, t, &n)) {
    have_digest = digest_for(t, n, p_password, password_len, digest, &want_userid);
    // Returns while p_saved_req is still set, so the application can call again with a user id.
    if (want_userid && (!p_userid || userid_len == 0)) return OBX_BAD_PARAMS;
  }
  // From here this function owns the request, and either frees it on failure or hands it to the
  // callback.
  p_scb->p_saved_req = nullptr;
  obx_pkt* p_rsp = OBX_HdrInit(shandle, OBX_MIN_MTU);
  if (!p_rsp) {
    free_pkt(p_req);
    return OBX_NO_RESOURCES;
  }
  if (have_digest) add_auth_rsp(p_rsp, digest, p_userid, userid_len, want_userid);
  std::memset(digest, 0, sizeof digest);
  const uint8_t* tg = nullptr;
  uint16_t tl = 0;
  // A server registered for any target echoes the one the client asked for as Who.
  if (p_cb->target.len == OBX_ANY_TARGET && OBX_ReadTargetHdr(p_req, &tg, &tl, 0)) OBX_AddWhoHdr(p_rsp, tg, tl);
  const uint8_t r = OBX_ConnectRsp(shandle, OBX_RSP_OK, p_rsp);
  if (r != OBX_SUCCESS) {
    free_pkt(p_req);
    return r;
  }
  // The parameters are copied out before the session's block is cleared, and the application hears
  // of the connection after the OK response has been issued.
  obx_evt_param param = p_scb->param;
  std::memset(&p_scb->param, 0, sizeof p_scb->param);
  p_cb->p_cback(shandle, OBX_CONNECT_REQ_EVT, param, p_req);
  return OBX_SUCCESS;
}

// Repeats the request the server refused, now with a digest. p_auth changes role on the way: on
// entry it is the packet holding the server's challenge, and after a mutual CONNECT it holds the
// digest expected from the server, marked by auth_state 1.
uint8_t OBX_AuthResponse(obx_handle handle, const uint8_t* p_password, uint8_t password_len,
                         const uint8_t* p_userid, uint8_t userid_len, bool authenticate) {
  obx_cl_cb* p_cb = obx_cl_get_cb(handle);
  if (!p_cb || !p_cb->p_auth || !p_cb->p_saved_req) return OBX_NO_RESOURCES;
  obx_pkt* p_saved = p_cb->p_saved_req;
  obx_pkt* p_pkt = OBX_HdrInit(handle, OBX_LRG_POOL_THRESHOLD);
  if (!p_pkt) return OBX_NO_RESOURCES;
  OBEX_TRACE_DEBUG("OBX_AuthResponse p_saved_req:%d, p_saved_req->len %d ", p_saved->event, p_saved->len);
  const uint8_t* tg = nullptr;
  uint16_t tl = 0;
  // Target goes in ahead of the authentication headers, and kDrop lists it below so that it is not
  // copied a second time.
  if (OBX_ReadTargetHdr(p_saved, &tg, &tl, 0)) OBX_AddTargetHdr(p_pkt, tg, tl);
  obx_triplet t[3];
  uint8_t n = 3;
  if (!OBX_ReadTriplet(p_cb->p_auth, OBX_HI_CHALLENGE, t, &n)) {
    free_pkt(p_pkt);
    return OBX_NO_RESOURCES;
  }
  uint8_t digest[OBX_DIGEST_SIZE];
  bool want_userid = false;
  const bool have_digest = digest_for(t, n, p_password, password_len, digest, &want_userid);
  OBEX_TRACE_DEBUG("num_trip:%d, option_userid:%d", n, want_userid);
  // Common exit that wipes the digest and releases the challenge, except in auth_state 1, where
  // p_auth is the expected digest and must outlive this call.
  auto done = [&](uint8_t rc) {
    std::memset(digest, 0, sizeof digest);
    if (p_cb->auth_state != 1 && p_cb->p_auth) {
      GKI_freebuf(p_cb->p_auth);
      p_cb->p_auth = nullptr;
    }
    return rc;
  };
  // Bypasses done on purpose: releasing the challenge here would make a repeated call fail.
  if (want_userid && (!p_userid || userid_len == 0)) {
    free_pkt(p_pkt);
    std::memset(digest, 0, sizeof digest);
    return OBX_BAD_PARAMS;  // the call may be repeated with a user id
  }
  // Without a 16-byte nonce no digest can be formed, so no request is sent and the challenge is
  // dropped.
  if (!have_digest) {
    free_pkt(p_pkt);
    return done(OBX_SUCCESS);
  }
  add_auth_rsp(p_pkt, digest, p_userid, userid_len, want_userid);
  const uint8_t opcode = obx_pkt_start(p_saved)[0];
  obx_pkt* p_expect = nullptr;
  // The server is challenged in turn on a CONNECT only. Its expected digest is computed now, so
  // the password need not be kept until the answer arrives.
  if (authenticate && p_saved->event == OBX_CONNECT_REQ_EVT) {
    uint8_t nonce[OBX_NONCE_SIZE];
    if (!obx_fill_nonce(nonce)) {
      free_pkt(p_pkt);
      return done(OBX_NO_RESOURCES);
    }
    const obx_triplet c{kTagNonce, OBX_NONCE_SIZE, nonce};
    p_expect = static_cast<obx_pkt*>(GKI_getbuf(BT_HDR_SIZE + OBX_DIGEST_SIZE));
    if (!p_expect || !OBX_AddTriplet(p_pkt, OBX_HI_CHALLENGE, &c, 1)) {
      free_pkt(p_expect);
      free_pkt(p_pkt);
      return done(OBX_NO_RESOURCES);
    }
    p_expect->offset = 0;
    p_expect->len = OBX_DIGEST_SIZE;
    OBX_MD5(obx_pkt_start(p_expect), nonce, p_password, password_len);
  }
  static constexpr uint8_t kDrop[] = {OBX_HI_CONN_ID, OBX_HI_TARGET, OBX_HI_CHALLENGE, OBX_HI_AUTH_RSP, 0};
  // The refused request's headers after the authentication headers.
  const uint16_t keep_len = p_pkt->len;
  // The digest header already makes the length non-zero, so this appends headers without the old
  // prefix. Opcode bits and flags reach the new request as call arguments instead.
  const uint8_t st = obx_copy_and_rm_auth_hdrs(p_saved, p_pkt, kDrop);
  OBEX_TRACE_DEBUG("status:%d, save:%d, pkt:%d, off:%d", st, p_saved->len, p_pkt->len, p_pkt->offset);
  if (st != OBX_SUCCESS || p_pkt->len < keep_len) {
    free_pkt(p_expect);
    free_pkt(p_pkt);
    return done(OBX_NO_RESOURCES);
  }
  // The copy stamped the saved request's kind on the packet, and 0 marks it as still being built.
  p_pkt->event = 0;
  // The swap waits until the packet is complete, so earlier failures leave auth_state untouched.
  // The items in t point into the old p_auth and must not be used after this.
  if (p_expect) {
    free_pkt(p_cb->p_auth);
    p_cb->p_auth = p_expect;
    p_cb->auth_state = 1;
  }
  uint8_t rc;
  switch (p_saved->event) {
    case OBX_CONNECT_REQ_EVT: {
      BD_ADDR addr;
      bdcpy(addr, p_cb->peer_addr);
      obx_handle h = handle;
      // The caller gives just a handle, so peer address, receive MTU and callback for the new
      // CONNECT come from the client block.
      p_cb->state = OBX_CS_UNAUTH;
      rc = OBX_ConnectReq(addr, 0, p_cb->ll_cb.rx_mtu, p_cb->p_cback, &h, p_pkt);
      break;
    }
    case OBX_PUT_REQ_EVT:
      OBEX_TRACE_DEBUG("saved final:%d", opcode & OBX_FINAL);
      // The final bit is carried over: a saved opcode of 0x82 gives true, 0x02 gives false.
      rc = OBX_PutReq(handle, opcode & OBX_FINAL, p_pkt);
      break;
    case OBX_GET_REQ_EVT:
      OBEX_TRACE_DEBUG("saved final:%d", opcode & OBX_FINAL);
      rc = OBX_GetReq(handle, opcode & OBX_FINAL, p_pkt);
      break;
    case OBX_SETPATH_REQ_EVT: {
      zml::ByteReader r(obx_pkt_start(p_saved), p_saved->len);
      // Skips the opcode and the 2 length bytes, so the next byte read is the SETPATH flags.
      r.skip(3);
      rc = OBX_SetPathReq(handle, r.u8(), p_pkt);
      break;
    }
    default:
      OBEX_TRACE_ERROR("Authenticate on bad request: %d", p_saved->event);
      // No request call has taken the packet on this path, so it is freed here.
      free_pkt(p_pkt);
      rc = OBX_NO_RESOURCES;
      break;
  }
  return done(rc);
}

// Any output pointer may be null, and the outputs are reset first, so they are defined even when
// false is returned. The result is true when a challenge could be read, with or without option and
// realm. The realm points into the packet and has no terminator of its own.
bool OBX_ReadChallenge(const obx_pkt* p_pkt, uint8_t* p_charset, const uint8_t** p_realm, uint8_t* p_len,
                       uint8_t* p_option) {
  if (p_charset) *p_charset = 0;
  if (p_realm) *p_realm = nullptr;
  if (p_len) *p_len = 0;
  if (p_option) *p_option = 0;
  obx_triplet t[3];
  uint8_t n = 3;
  if (!OBX_ReadTriplet(p_pkt, OBX_HI_CHALLENGE, t, &n)) return false;
  const uint8_t io = obx_read_triplet(t, n, kTagOption);
  if (io < n && t[io].len >= 1 && p_option) *p_option = t[io].p_array[0];
  const uint8_t ir = obx_read_triplet(t, n, kTagRealm);
  if (ir < n && t[ir].len >= 1) {  // a realm item of length 0 carries no character set
    if (p_charset) *p_charset = t[ir].p_array[0];
    if (p_realm) *p_realm = t[ir].p_array + 1;
    // An item of length 5 is one character set byte and 4 bytes of realm text.
    if (p_len) *p_len = static_cast<uint8_t>(t[ir].len - 1);
  }
  return true;
}

// The result tells whether an authentication response is present. A packet with a challenge alone
// returns false and leaves *is_challenged false. The user id points into the packet and lasts as
// long as it does.
bool OBX_ReadAuthParams(const obx_pkt* p_pkt, const uint8_t** p_userid, uint8_t* p_len, bool* is_challenged,
                        uint8_t* p_option) {
  if (p_userid) *p_userid = nullptr;
  if (p_len) *p_len = 0;
  if (is_challenged) *is_challenged = false;
  if (p_option) *p_option = 0;
  obx_triplet t[3];
  uint8_t n = 3;
  if (!OBX_ReadTriplet(p_pkt, OBX_HI_AUTH_RSP, t, &n)) return false;
  const uint8_t iu = obx_read_triplet(t, n, kTagUserId);
  if (iu < n) {
    if (p_userid) *p_userid = t[iu].p_array;
    if (p_len) *p_len = t[iu].len;
  }
  // The first read replaced n with its item count, so the capacity is restored before t is reused.
  n = 3;
  if (OBX_ReadTriplet(p_pkt, OBX_HI_CHALLENGE, t, &n)) {
    if (is_challenged) *is_challenged = true;
    const uint8_t io = obx_read_triplet(t, n, kTagOption);
    if (io < n && t[io].len >= 1 && p_option) *p_option = t[io].p_array[0];
  }
  return true;
}
