#pragma once
#include <cstdint>
#include <utility>

namespace Quillon::dsp {

// Receives the parameter writes of one observed module.
class ParameterObserver {
public:
    virtual ~ParameterObserver() = default;
    // Parameter `index` was written; `normalised` is its normalised value now.
    virtual void OnParameterChanged(uint32_t index, float normalised) = 0;

    ParameterObserver* next = nullptr;
    void* subject = nullptr;  // the observed module; null when detached
};

// Adds parameter-write notifications to a unit module: every SetParameter and
// SetParameterPlain, and every feedback write of the derived class through
// NotifyPlain, tells each observer the index and the normalised value, whether
// the value changed or not. Observers form an intrusive singly linked list (no
// allocation); they are called synchronously on the writing thread. The
// destructor detaches every observer. Not copyable: observers point back here.
template <class Base>
class Observable : public Base {
public:
    template <class... Args>
    explicit Observable(Args&&... args) : Base(std::forward<Args>(args)...) {}
    Observable(const Observable&) = delete;
    Observable& operator=(const Observable&) = delete;
    ~Observable() override {
        for (ParameterObserver* o = observers; o;) {
            ParameterObserver* following = o->next;
            o->next = nullptr;
            o->subject = nullptr;
            o = following;
        }
        observers = nullptr;
    }

    // Attaches an observer (set-up time); it must not be attached elsewhere.
    void AddObserver(ParameterObserver& observer) noexcept {
        observer.subject = this;
        observer.next = observers;
        observers = &observer;
    }
    void RemoveObserver(ParameterObserver& observer) noexcept {
        for (ParameterObserver** link = &observers; *link; link = &(*link)->next) {
            if (*link == &observer) {
                *link = observer.next;
                observer.next = nullptr;
                observer.subject = nullptr;
                return;
            }
        }
    }

    // The framework's setters (NaN refused, normalised values clamped), then
    // every observer is told.
    bool SetParameter(uint32_t index, float normalised) override {
        if (!Base::SetParameter(index, normalised))
            return false;
        Notify(index);
        return true;
    }
    bool SetParameterPlain(uint32_t index, float plain) override {
        if (!Base::SetParameterPlain(index, plain))
            return false;
        Notify(index);
        return true;
    }

protected:
    // A feedback write: the plain value stored as the newer one, not marked
    // changed, then every observer told.
    void NotifyPlain(uint32_t index, float plain) noexcept {
        this->params[index].StorePlain(plain);
        Notify(index);
    }
    void Notify(uint32_t index) noexcept {
        if (!observers)
            return;
        const float normalised = this->params[index].GetNormalizedValue();
        for (ParameterObserver* o = observers; o; o = o->next)
            o->OnParameterChanged(index, normalised);
    }

private:
    ParameterObserver* observers = nullptr;
};

}  // namespace Quillon::dsp
