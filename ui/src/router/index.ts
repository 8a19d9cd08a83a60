import { createRouter, createWebHistory, type RouteRecordRaw, type Router } from 'vue-router';
import SplashScreen from '@/pages/SplashScreen.vue';
import About from '@/pages/About.vue';
import Settings from '@/pages/Settings.vue';
import NotFound from '@/pages/NotFound.vue';

// Tried in this order; the last takes every other path. Pages outside the main script load on
// first show.
export const routes: RouteRecordRaw[] = [
  { path: '/', name: 'Home', component: () => import('@/pages/Home.vue') },
  { path: '/intercept', name: 'HomeWithIntercept', component: () => import('@/pages/Home.vue') },
  { path: '/ios', name: 'ios-main', component: () => import('@/pages/Ios.vue') },
  { path: '/ios-setup', name: 'ios-setup', component: () => import('@/pages/IOSSetup.vue') },
  { path: '/android-setup', name: 'android-setup', component: () => import('@/pages/AndroidSetup.vue') },
  { path: '/android', name: 'android-main', component: () => import('@/pages/Android.vue') },
  { path: '/splash', name: 'SplashScreen', component: SplashScreen },
  { path: '/report/:platform', name: 'report', component: () => import('@/pages/Report.vue'), props: true },
  { path: '/about', name: 'About', component: About },
  { path: '/settings', name: 'Settings', component: Settings },
  { path: '/help/android', name: 'HelpAndroid', component: () => import('@/pages/AndroidHelp1.vue') },
  { path: '/help/ios', name: 'iOSHelp', component: () => import('@/pages/IOSHelp1.vue') },
  { path: '/:pathMatch(.*)*', name: 'NotFound', component: NotFound },
];

export function createAppRouter(history = createWebHistory()): Router {
  return createRouter({ history, routes });
}
