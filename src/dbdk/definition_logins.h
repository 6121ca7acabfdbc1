// The driver's server logins as a stored table definition looks for its own.
#pragma once

class CDefinitionLogins;

CDefinitionLogins& ServerLoginsForDefinitions();
