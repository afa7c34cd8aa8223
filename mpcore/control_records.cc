/*
 * Builds, for each control-channel record, the value type that names it and lists its members.
 * Each type sits in a function-local static: the first call builds it, C++ runs that
 * initialisation once even when threads race, and later calls return a reference to the same
 * object. The lists are written by hand, so a member added to a struct in the header has to be
 * entered here too.
 */
#include "mpcore/control_records.h"

namespace corvane::core {

const value::ValueType& AuthArgs::ValueRecord() {
  static const value::ValueType t = value::Record<AuthArgs>(
      "AuthArgs", {VALUE_FIELD(AuthArgs, Token), VALUE_FIELD(AuthArgs, T2Acc),
                   VALUE_FIELD(AuthArgs, T2Out), VALUE_FIELD(AuthArgs, T2APP),
                   VALUE_FIELD(AuthArgs, AuthCode), VALUE_FIELD(AuthArgs, PPv2),
                   VALUE_FIELD(AuthArgs, TOA), VALUE_FIELD(AuthArgs, RealAddr)});
  return t;
}

const value::ValueType& AuthReply::ValueRecord() {
  static const value::ValueType t = value::Record<AuthReply>(
      "AuthReply", {VALUE_FIELD(AuthReply, Status), VALUE_FIELD(AuthReply, Ability)});
  return t;
}

const value::ValueType& PrivateAuthArgs::ValueRecord() {
  static const value::ValueType t = value::Record<PrivateAuthArgs>(
      "PrivateAuthArgs",
      {VALUE_FIELD(PrivateAuthArgs, KeyID), VALUE_FIELD(PrivateAuthArgs, CipherText),
       VALUE_FIELD(PrivateAuthArgs, Signature)});
  return t;
}

// SessionID is followed by the fields of AuthArgs in the same order. The two lists are separate,
// so a change to one does not reach the other.
const value::ValueType& ReportSessionArgs::ValueRecord() {
  static const value::ValueType t = value::Record<ReportSessionArgs>(
      "ReportSessionArgs",
      {VALUE_FIELD(ReportSessionArgs, SessionID), VALUE_FIELD(ReportSessionArgs, Token),
       VALUE_FIELD(ReportSessionArgs, T2Acc), VALUE_FIELD(ReportSessionArgs, T2Out),
       VALUE_FIELD(ReportSessionArgs, T2APP), VALUE_FIELD(ReportSessionArgs, AuthCode),
       VALUE_FIELD(ReportSessionArgs, PPv2), VALUE_FIELD(ReportSessionArgs, TOA),
       VALUE_FIELD(ReportSessionArgs, RealAddr)});
  return t;
}

const value::ValueType& HeartbeatArgs::ValueRecord() {
  // The struct has no data members, so the field list is empty and the name alone describes the
  // record.
  static const value::ValueType t = value::Record<HeartbeatArgs>("HeartbeatArgs", {});
  return t;
}

const value::ValueType& StatusArgs::ValueRecord() {
  static const value::ValueType t = value::Record<StatusArgs>("StatusArgs", {});
  return t;
}

const value::ValueType& LookupArgs::ValueRecord() {
  static const value::ValueType t =
      value::Record<LookupArgs>("LookupArgs", {VALUE_FIELD(LookupArgs, Host)});
  return t;
}

const value::ValueType& LookupReply::ValueRecord() {
  static const value::ValueType t =
      value::Record<LookupReply>("LookupReply", {VALUE_FIELD(LookupReply, IPs)});
  return t;
}

}  // namespace corvane::core
