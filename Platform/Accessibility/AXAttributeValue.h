/*
 * Carries the outcome of one attribute read as a result code and a tagged value. The factories set
 * the tag together with its matching field, so the two agree. A reader checks the code first, then
 * the kind, and only then the field that the kind names.
 */
#pragma once
#include "Platform/Accessibility/AXElement.h"
#include "Platform/Accessibility/AXTextSelection.h"

#include <QString>

namespace brintovale {

// Result codes of attribute reads, in the numbering the delivery layer reports.
namespace AXResult {
// The numbers have gaps, -25203 for one, so compare by name and do not loop over them.
constexpr int success = 0;
constexpr int failure = -25200;
constexpr int illegalArgument = -25201;
constexpr int invalidElement = -25202;
constexpr int cannotComplete = -25204;
constexpr int attributeUnsupported = -25205;
constexpr int notificationUnsupported = -25207;
constexpr int apiDisabled = -25211;
constexpr int noValue = -25212;
} // namespace AXResult

// One attribute value read from an accessible object.
struct AXAttributeValue {
    // Fields that the kind does not name keep their defaults: ofNumber(3) leaves text empty and
    // boolean false. A value of kind other carries no payload.
    enum class Kind { none, text, boolean, element, range, number, other };
    Kind kind = Kind::none;
    QString text;
    bool boolean = false;
    AXElement element;
    AXTextSelection range;
    double number = 0;

    static AXAttributeValue none() { return {}; }
    static AXAttributeValue ofText(const QString &t) { AXAttributeValue v; v.kind = Kind::text; v.text = t; return v; }
    static AXAttributeValue ofBool(bool b) { AXAttributeValue v; v.kind = Kind::boolean; v.boolean = b; return v; }
    static AXAttributeValue ofElement(const AXElement &e) { AXAttributeValue v; v.kind = Kind::element; v.element = e; return v; }
    static AXAttributeValue ofRange(AXTextSelection r) { AXAttributeValue v; v.kind = Kind::range; v.range = r; return v; }
    static AXAttributeValue ofNumber(double n) { AXAttributeValue v; v.kind = Kind::number; v.number = n; return v; }
    static AXAttributeValue ofOther() { AXAttributeValue v; v.kind = Kind::other; return v; }
};

// A default-constructed result already reads as success with kind none, so a failure path must set
// the code.
struct AXAttributeResult {
    int code = AXResult::success;
    AXAttributeValue value;

    static AXAttributeResult ok(AXAttributeValue v) { return {AXResult::success, std::move(v)}; }
    static AXAttributeResult error(int code) { return {code, {}}; }
};

} // namespace brintovale
