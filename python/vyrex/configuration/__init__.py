"""Framework configuration: one mapping loaded from the YAML file named by
``VYREX_CONFIGURATION`` (empty when the variable is unset)."""
import os

import yaml

ENVIRONMENT_VARIABLE = "VYREX_CONFIGURATION"


class Configuration(dict):
    """Configuration mapping; ``get`` also takes dotted keys ("logs.server.port")."""

    def get(self, key, default=None):
        if key in self:
            return self[key]
        node = self
        for part in str(key).split("."):
            if not isinstance(node, dict) or part not in node:
                return default
            node = node[part]
        if isinstance(node, dict) and not isinstance(node, Configuration):
            return Configuration(node)
        return node

    def __getitem__(self, key):
        value = dict.__getitem__(self, key)
        if isinstance(value, dict) and not isinstance(value, Configuration):
            value = Configuration(value)
            dict.__setitem__(self, key, value)
        return value

    def load(self, path=None):
        """(Re)load from ``path``, or from the file the environment names."""
        self.clear()
        path = path or os.environ.get(ENVIRONMENT_VARIABLE)
        if path:
            with open(path) as stream:
                self.update(yaml.safe_load(stream) or {})
        return self


configuration = Configuration().load()
