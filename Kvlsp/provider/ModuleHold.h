#pragma once
namespace kvlsp {
// Keeps the provider's library loaded for as long as the process lives, so that its
// own threads never run in unmapped code. Taken by the library's absolute path.
void HoldModule();
}  // namespace kvlsp
