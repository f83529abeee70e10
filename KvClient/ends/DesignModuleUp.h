/*
 * Interface for modules handed new transaction data, told to listen, optionally hooked.
 */
#pragma once
class ContainerTransactions;

class DesignModuleUp {
 public:
  virtual void HandleNewData(ContainerTransactions& transactions) = 0;
  virtual void Listen() = 0;
  virtual void Hook() {}
  virtual ~DesignModuleUp() = default;
};
