/*
 * Gives the shared reader and writer the field tables of the account, commerce, member and
 * workstation records: the keys of a record and what the reader does when one is absent. The
 * reader in records/frame.cpp walks such a table to move JSON into a struct, and the writer there
 * walks it to turn a struct into JSON. An object is matched by key, so its members may come in any
 * order. An array is matched by place, so the order of the fields in a table is part of the
 * format, and moving one changes what an array means.
 */
#include "records/accounts.hpp"

namespace tarveno::records {

// Presence decides how short an array may be. Here the array ["A"] fills name, passes over three
// OptionalTail fields, then stops at currency, the Required field in place 4, with "invalid length
// 4" out of 7 elements; the object {"name":"A","currency":"EUR"} is complete. In MembrePermBody
// granted is Optional, so an object may leave it out, while an array of one element is refused
// with length 1. A field added at the end as OptionalTail or Default keeps shorter arrays
// readable; one put in the middle shifts the places after it.
TV_RECORD(UpdateCommerceInput, TV_FIELD(name, Required), TV_FIELD(short_name, OptionalTail),
          TV_FIELD(commerce_type, OptionalTail), TV_FIELD(city, OptionalTail), TV_FIELD(currency, Required),
          TV_FIELD(phone, OptionalTail), TV_FIELD(email, OptionalTail))
TV_RECORD(CommerceCreerBody, TV_FIELD(name, Required), TV_FIELD(currency, OptionalTail),
          TV_FIELD(country_code, OptionalTail), TV_FIELD(owner_name, Required), TV_FIELD(pin, Required))
TV_RECORD(SupprimerCommerceBody, TV_FIELD(confirmation, Required))
TV_RECORD(RattacherBody, TV_FIELD(commerce_id, Required))
TV_RECORD(SetSettingInput, TV_FIELD(key, Required), TV_FIELD(value, Required))
TV_RECORD(LocalLoginBody, TV_FIELD(account_id, OptionalTail), TV_FIELD(identifier, OptionalTail),
          TV_FIELD(secret, Required), TV_FIELD(mode, OptionalTail), TV_FIELD(commerce_id, OptionalTail))
TV_RECORD(LocalCreateBody, TV_FIELD(name, Required), TV_FIELD(currency, OptionalTail),
          TV_FIELD(country_code, OptionalTail), TV_FIELD(owner_name, Required), TV_FIELD(email, OptionalTail),
          TV_FIELD(phone, OptionalTail), TV_FIELD(password, OptionalTail), TV_FIELD(pin, Required))
TV_RECORD(ChangePinBody, TV_FIELD(old_pin, Default), TV_FIELD(new_pin, Required))
TV_RECORD(ProvisionnerPinBody, TV_FIELD(email, Required), TV_FIELD(password, Required),
          TV_FIELD(pin, Required), TV_FIELD(commerce_id, OptionalTail))
TV_RECORD(OuvrirLienBody, TV_FIELD(url, Required))
TV_RECORD(SessionMemoriserBody, TV_FIELD(refresh_token, Required))
TV_RECORD(CommerceIdQuery, TV_FIELD(commerce_id, OptionalTail))
TV_RECORD(AutreCommerceQuery, TV_FIELD(autre_commerce, OptionalTail))
TV_RECORD(CloudCreateBody, TV_FIELD(email, Required), TV_FIELD(password, Required), TV_FIELD(name, Required),
          TV_FIELD(currency, OptionalTail), TV_FIELD(country_code, OptionalTail),
          TV_FIELD(owner_name, Required), TV_FIELD(pin, Required))
TV_RECORD(CloudAttachBody, TV_FIELD(email, Required), TV_FIELD(password, Required), TV_FIELD(code, Required))
TV_RECORD(CloudFinishBody, TV_FIELD(password, Required))
TV_RECORD(RenvoyerConfirmationBody, TV_FIELD(email, Default))
TV_RECORD(CommerceListItem, TV_FIELD(id, Required), TV_FIELD(logo, OptionalTail), TV_FIELD(nom, Required))
TV_RECORD(CreerMembreBody, TV_FIELD(name, Required), TV_FIELD(phone, OptionalTail),
          TV_FIELD(email, OptionalTail), TV_FIELD(role, Required), TV_FIELD(password, Required),
          TV_FIELD(pin, OptionalTail), TV_FIELD(invite, Default))
TV_RECORD(MembreRoleBody, TV_FIELD(role, Required))
TV_RECORD(MembreStatutBody, TV_FIELD(mstatus, Required))
TV_RECORD(MembrePermBody, TV_FIELD(permission, Required), TV_FIELD(granted, Optional))
TV_RECORD(ResetPinBody, TV_FIELD(pin, Required))
TV_RECORD(AccesCloudBody, TV_FIELD(enabled, Default))
TV_RECORD(RevoquerAppareilBody, TV_FIELD(client_key, Required), TV_FIELD(annuler, Default))
TV_RECORD(CreatePosteInput, TV_FIELD(name, Required), TV_FIELD(poste_type, OptionalTail),
          TV_FIELD(os, OptionalTail), TV_FIELD(scanner, Default), TV_FIELD(printer, OptionalTail),
          TV_FIELD(drawer, Default))
TV_RECORD(MemberOutput, TV_FIELD(membership_id, Required), TV_FIELD(account_id, Required),
          TV_FIELD(name, Required), TV_FIELD(phone, OptionalTail), TV_FIELD(email, OptionalTail),
          TV_FIELD(role, Required), TV_FIELD(mstatus, Required), TV_FIELD(joined_at, OptionalTail),
          TV_FIELD(web_access, Required))
TV_RECORD(MemberPermissionOutput, TV_FIELD(key, Required), TV_FIELD(label, Required),
          TV_FIELD(group, Required), TV_FIELD(role_default, Required), TV_FIELD(effective, Required),
          TV_FIELD(overridden, Required))
TV_RECORD(PosteOutput, TV_FIELD(id, Required), TV_FIELD(name, Required), TV_FIELD(poste_type, OptionalTail),
          TV_FIELD(os, OptionalTail), TV_FIELD(scanner, Required), TV_FIELD(printer, OptionalTail),
          TV_FIELD(drawer, Required), TV_FIELD(status, Required), TV_FIELD(last_seen_at, OptionalTail))

}  // namespace tarveno::records
