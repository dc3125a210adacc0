/*
 * Counts running checks under one mutex, in total and per client; a successful take raises both
 * counts and the returned seat's destructor lowers them.
 */
#include "core/auth/check_seats.hpp"

namespace tarveno {

std::optional<CheckSeats::Seat> CheckSeats::take(const std::string& client, Limits limits) {
    std::lock_guard guard(lock_);
    if (taken_ >= limits.total) return std::nullopt;
    auto it = by_client_.find(client);
    const size_t held = it == by_client_.end() ? 0 : it->second;
    if (held >= limits.per_client) return std::nullopt;
    by_client_[client] += 1;
    taken_ += 1;
    return Seat(this, client);
}

void CheckSeats::give_back(const std::string& client) {
    std::lock_guard guard(lock_);
    auto it = by_client_.find(client);
    if (it == by_client_.end()) return;
    if (--it->second == 0) by_client_.erase(it);
    taken_ -= 1;
}

CheckSeats::Seat::~Seat() {
    // A moved-from seat has a null pointer, so each place is returned once.
    if (seats_) seats_->give_back(client_);
}

}  // namespace tarveno
