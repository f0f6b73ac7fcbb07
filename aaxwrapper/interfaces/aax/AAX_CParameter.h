/*
 * Defines the parameters an effect exposes and how their values are converted. AAX_CParameter
 * stores one normalised number; its taper turns that into the real value on request, and the
 * display delegate turns the real value into text. AAX_IParameter hides the value type, so
 * parameters of different types can share one list. Both delegates are cloned on construction and
 * belong to the parameter.
 */
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "aaxwrapper/interfaces/aax/AAX.h"

// Maps a parameter's real value to and from the normalised 0..1 range.
template <class T>
class AAX_ITaperDelegate {
public:
    virtual ~AAX_ITaperDelegate() = default;
    virtual double RealToNormalized(T realValue) const = 0;
    virtual T NormalizedToReal(double normalizedValue) const = 0;
    // Returns a new object the caller must delete; AAX_CParameter puts it in a unique_ptr. A new
    // taper must copy its whole state here.
    virtual AAX_ITaperDelegate* Clone() const = 0;
};

// Turns a real value into its display text.
template <class T>
class AAX_IDisplayDelegate {
public:
    virtual ~AAX_IDisplayDelegate() = default;
    virtual std::string ValueToString(T value) const = 0;
    virtual AAX_IDisplayDelegate* Clone() const = 0;
};

// Straight line from min to max; normalised values outside 0..1 are clamped.
template <class T>
class AAX_CLinearTaperDelegate final : public AAX_ITaperDelegate<T> {
public:
    AAX_CLinearTaperDelegate(T minValue, T maxValue) : min_(minValue), max_(maxValue) {}
    double RealToNormalized(T realValue) const override {
        // An empty range would divide by zero below, so each value of it maps to 0.
        if (max_ == min_)
            return 0.0;
        // With a range of -12 to 12, the real value 6 gives 18 / 24 = 0.75. Values outside the
        // range end at 0 or 1.
        return std::clamp((double(realValue) - double(min_)) / (double(max_) - double(min_)), 0.0, 1.0);
    }
    T NormalizedToReal(double normalizedValue) const override {
        // std::clamp lets NaN through, and converting NaN to an integer T is undefined, so NaN is
        // mapped to the minimum.
        const double x = std::isnan(normalizedValue) ? 0.0 : std::clamp(normalizedValue, 0.0, 1.0);
        // An integer T drops the fraction: 0.55 in a range of 0 to 10 gives 5.5 and becomes 5.
        return T(double(min_) + x * (double(max_) - double(min_)));
    }
    AAX_CLinearTaperDelegate* Clone() const override { return new AAX_CLinearTaperDelegate(*this); }

private:
    T min_, max_;
};

// Two states: below 0.5 false, from 0.5 true.
template <class T>
class AAX_CBinaryTaperDelegate final : public AAX_ITaperDelegate<T> {
public:
    double RealToNormalized(T realValue) const override { return realValue ? 1.0 : 0.0; }
    // NaN compares false here and so yields the false state.
    T NormalizedToReal(double normalizedValue) const override { return T(normalizedValue >= 0.5); }
    AAX_CBinaryTaperDelegate* Clone() const override { return new AAX_CBinaryTaperDelegate(*this); }
};

// Shows one of two fixed texts and keeps its own copies of them, so the strings passed in need not
// outlive the constructor.
template <class T>
class AAX_CBinaryDisplayDelegate final : public AAX_IDisplayDelegate<T> {
public:
    AAX_CBinaryDisplayDelegate(const char* falseString, const char* trueString)
        : false_(falseString), true_(trueString) {}
    std::string ValueToString(T value) const override { return value ? true_ : false_; }
    AAX_CBinaryDisplayDelegate* Clone() const override { return new AAX_CBinaryDisplayDelegate(*this); }

private:
    std::string false_, true_;
};

// The value with a fixed number of decimals.
template <class T>
class AAX_CNumberDisplayDelegate final : public AAX_IDisplayDelegate<T> {
public:
    explicit AAX_CNumberDisplayDelegate(int precision = 2) : precision_(precision) {}
    // With the default precision of 2, 1.5 becomes "1.50". snprintf cuts text that would exceed 63
    // characters and still terminates it.
    std::string ValueToString(T value) const override {
        char text[64];
        std::snprintf(text, sizeof text, "%.*f", precision_, double(value));
        return text;
    }
    AAX_CNumberDisplayDelegate* Clone() const override { return new AAX_CNumberDisplayDelegate(*this); }

private:
    int precision_;
};

// A parameter as the parameter manager holds it, whatever its value type.
class AAX_IParameter {
public:
    // Identifiers hold at most this many characters.
    static constexpr size_t kMaxIdentifierLength = 31;

    virtual ~AAX_IParameter() = default;
    virtual const std::string& Identifier() const = 0;
    virtual const std::string& Name() const = 0;
    virtual void SetName(const std::string& name) = 0;
    virtual bool Automatable() const = 0;
    virtual double GetNormalizedValue() const = 0;
    // Stores a normalised value (clamped to 0..1, NaN ignored); returns whether
    // the stored value changed.
    virtual bool SetNormalizedValue(double value) = 0;
    virtual double GetNormalizedDefaultValue() const = 0;
    virtual std::string GetValueString() const = 0;
    virtual int32_t GetNumberOfSteps() const = 0;
    virtual void SetNumberOfSteps(int32_t steps) = 0;
    virtual AAX_EParameterType GetType() const = 0;
    virtual void SetType(AAX_EParameterType type) = 0;
    // The value as the packet of a data-in port carries it.
    virtual int32_t GetPacketValue() const = 0;
};

// A typed parameter: the value lives in its real type, reached through the
// taper; the display delegate gives its text.
template <class T>
class AAX_CParameter final : public AAX_IParameter {
public:
    // The taper and display arguments may be temporaries because they are cloned. Identifiers are
    // cut to 31 characters, and lookups have to use the shortened form. The default goes through
    // the taper, so one outside the taper's range starts at the nearest end.
    AAX_CParameter(const std::string& identifier, const std::string& name, T defaultValue,
                   const AAX_ITaperDelegate<T>& taper, const AAX_IDisplayDelegate<T>& display, bool automatable)
        : id_(identifier.substr(0, kMaxIdentifierLength)),
          name_(name),
          taper_(taper.Clone()),
          display_(display.Clone()),
          automatable_(automatable),
          default_(taper_->RealToNormalized(defaultValue)),
          value_(default_) {}

    const std::string& Identifier() const override { return id_; }
    const std::string& Name() const override { return name_; }
    void SetName(const std::string& name) override { name_ = name; }
    bool Automatable() const override { return automatable_; }
    double GetNormalizedValue() const override { return value_; }
    bool SetNormalizedValue(double value) override {
        // NaN must be caught before the comparison: it differs from every number, so it would be
        // stored and reported as a change.
        if (std::isnan(value))
            return false;
        const double v = std::clamp(value, 0.0, 1.0);
        // Compares after clamping, so setting 1.5 when 1.0 is stored returns false.
        const bool changed = v != value_;
        value_ = v;
        return changed;
    }
    double GetNormalizedDefaultValue() const override { return default_; }
    std::string GetValueString() const override { return display_->ValueToString(GetValue()); }
    int32_t GetNumberOfSteps() const override { return steps_; }
    void SetNumberOfSteps(int32_t steps) override { steps_ = steps; }
    AAX_EParameterType GetType() const override { return type_; }
    void SetType(AAX_EParameterType type) override { type_ = type; }
    // The packet carries the real value, not the normalised one, with any fraction dropped. A
    // two-state parameter sends 0 or 1; one ranging from -12 to 12 and stored at 0.75 sends 6.
    int32_t GetPacketValue() const override { return int32_t(GetValue()); }

    // Converted afresh on each call, so there is no cached real value to keep in step with value_.
    T GetValue() const { return taper_->NormalizedToReal(value_); }

private:
    std::string id_;
    std::string name_;
    // Must stay declared before default_ and value_: members are initialised in declaration order,
    // and the constructor computes the default through this taper.
    std::unique_ptr<AAX_ITaperDelegate<T>> taper_;
    std::unique_ptr<AAX_IDisplayDelegate<T>> display_;
    bool automatable_;
    double default_;
    // Normalised, like default_, and within 0 to 1 after each SetNormalizedValue.
    double value_;
    // The step count and the type are only kept for callers to read; neither quantises the stored
    // value nor affects the taper.
    int32_t steps_ = 128;
    AAX_EParameterType type_ = AAX_eParameterType_Continuous;
};
