/*
 * Draws one-time console tickets and checks their form. NewTicket asks the source for exactly
 * kTicketBytes, encodes them as URL-safe base64, and issues the result only if TicketOK accepts
 * it, so the web handler never turns away a ticket that was issued.
 */
#include "console/ticket.h"

namespace tarnwick::console {

bool TicketOK(std::string_view text) {
  if (text.size() < 16 || text.size() > 128) return false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

base::Result<std::string> NewTicket(const base::RandomSource& random) {
  if (!random) return base::Error::New("no random source");
  base::Result<std::string> bytes = random(kTicketBytes);
  if (!bytes.ok()) return bytes.error();
  // A source returning too few or too many bytes is refused rather than encoded.
  if (bytes->size() != kTicketBytes) return base::Error::New("malformed ticket");
  std::string ticket = base::Base64URLEncode(*bytes);
  if (!TicketOK(ticket)) return base::Error::New("malformed ticket");
  return ticket;
}

}  // namespace tarnwick::console
