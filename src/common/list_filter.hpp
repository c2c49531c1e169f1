#pragma once
// Which perches a list shows.
namespace common::list_filter {

enum class ListMode { Online = 0, All = 1, Offline = 2 };

// offline wins over all; neither gives Online.
ListMode from_flags(bool all, bool offline);
// True for Online and All.
bool shows_online(ListMode mode);
// True for All and Offline.
bool shows_offline(ListMode mode);

}  // namespace common::list_filter
