#pragma once
// Change notifications of an observable object's published properties: every observer hears of a change
// before the property changes (to read the old value) and after (to redraw from the new one). Main thread
// only; an observer may add or remove observers while it is called (the change reaches those present when
// it began).
#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

namespace qm {

enum class ChangePhase { willChange, didChange };

template <class Property>
class ObserverRegistry final {
public:
    using Observer = std::function<void(Property, ChangePhase)>;
    using ObserverID = std::uint64_t;

    ObserverID add(Observer observer) {
        const ObserverID id = next_++;
        observers_.emplace(id, std::move(observer));
        return id;
    }
    void remove(ObserverID id) { observers_.erase(id); }

    void notify(Property property, ChangePhase phase) const {
        if (observers_.empty()) return;
        std::vector<ObserverID> ids;
        ids.reserve(observers_.size());
        for (const auto& entry : observers_) ids.push_back(entry.first);
        for (ObserverID id : ids) {
            const auto it = observers_.find(id);
            if (it != observers_.end()) it->second(property, phase);
        }
    }

private:
    std::map<ObserverID, Observer> observers_;
    ObserverID next_ = 1;
};

} // namespace qm
