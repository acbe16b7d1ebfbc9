"""The daemon searches a real ncdc's share on a real uhub through the search API, by name and by
TTH, follows the results as events and in "search_view", and downloads the found file."""

import time
import unittest

from test_queue_download import NcdcSourceCase

EMPTY_ROOT = "A" * 39


class SearchDownload(NcdcSourceCase):
    def next_event(self, socket, events, accepted):
        """The first kept or arriving event that is accepted."""
        while True:
            for event in events:
                if accepted(event):
                    events.remove(event)
                    return event
            message = socket.read_json()
            self.assertIsNotNone(message, [event.get("event") for event in events])
            events.append(message)

    def search_once(self, socket, events, instance, query):
        # The highest priority leaves the hub queue soonest.
        status, queued = self.call(f"search/{instance}/hub_search", "POST", {"query": query, "priority": 5})
        self.assertEqual(status, 200, queued)
        self.assertEqual(queued["queued_count"], 1, queued)
        added = self.next_event(socket, events, lambda event: event.get("event") == "search_result_added"
                                and event["data"]["search_id"] == queued["search_id"])
        self.assertEqual(added["id"], instance)
        return added["data"]["result"]

    def search(self, socket, events, instance, query):
        """The first result whose root is known: ncdc may answer with an empty (all-A) root while its
        list catches up with its hasher."""
        for _ in range(10):
            result = self.search_once(socket, events, instance, query)
            if result["id"] != EMPTY_ROOT:
                return result
            time.sleep(1)
        self.fail(f"ncdc kept answering {query} with an empty root")

    def test_the_daemon_finds_ncdcs_file_by_name_and_tth_and_downloads_it(self):
        ncdc, tth = self.start_joined()
        status, instance = self.call("search", "POST", {"owner_suffix": "e2e"})
        self.assertEqual(status, 200, instance)
        instance = instance["id"]
        socket, events = self.open_socket([
            ("search/listeners/search_result_added", "POST", None),
            (f"search/{instance}/search_view/settings", "POST",
             {"range_start": 0, "max_count": 10, "sort_property": "relevance"})])

        by_name = self.search(socket, events, instance, {"pattern": "wanted", "file_type": "any"})
        self.assertEqual(by_name["id"], tth)
        self.assertEqual(by_name["name"], "wanted.bin")
        self.assertEqual(by_name["size"], 1500000)
        viewed = self.next_event(socket, events, lambda event: event.get("event") == "search_view_updated"
                                 and any(item.get("id") == tth for item in event["data"].get("items", [])))
        self.assertEqual(viewed["id"], instance)

        by_tth = self.search(socket, events, instance, {"pattern": tth})
        self.assertEqual(by_tth["id"], tth)
        self.assertEqual(by_tth["path"], by_name["path"])
        status, children = self.call(f"search/{instance}/results/{tth}/children")
        self.assertEqual(status, 200, children)
        self.assertEqual([child["user"]["cid"] for child in children], [self.ncdc_cid(ncdc)])

        status, download = self.call(f"search/{instance}/results/{tth}/download", "POST",
                                     {"target_directory": self.downloads})
        self.assertEqual(status, 200, download)
        bundle = download["bundle_info"]["id"]
        self.assert_downloaded(ncdc, lambda: self.call(f"queue/bundles/{bundle}"))


if __name__ == "__main__":
    unittest.main()
