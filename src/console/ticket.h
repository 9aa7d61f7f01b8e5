// One-time tickets of the web console: the only credential of a console
// link, so they are 32 bytes of the system's cryptographic random source,
// written as URL-safe base64 without padding (43 characters).
#pragma once

#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/result.h"

namespace tarnwick::console {

inline constexpr std::size_t kTicketBytes = 32;

// Whether `text` can be a ticket at all: 16 to 128 characters of A-Z, a-z,
// 0-9, '-' and '_'. Checked before any look-up, so a malformed path never
// reaches the ticket table.
bool TicketOK(std::string_view text);

// A new ticket from `random`; the source's failure, or "malformed ticket"
// when what it gave does not make a well-formed ticket.
base::Result<std::string> NewTicket(const base::RandomSource& random);

}  // namespace tarnwick::console
