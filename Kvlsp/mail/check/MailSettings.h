#pragma once
// Whether POP3 mail is scanned: the user's product is on (HKEY_CURRENT_USER "State" is
// exactly "Enabled") and HKEY_LOCAL_MACHINE "...\Av" "POP3" is a number other than 0.
bool IsMailScanningOn();
